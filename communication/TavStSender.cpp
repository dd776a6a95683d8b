/*
 * Sends binary messages to several destinations through a stream on the forced proxy address.
 * create() only stores the settings; the first destination that resolves and starts opens the
 * stream, and later ones join it. A connection and its first plug-in are recorded after a
 * successful start, and sending, renewing and stopping work from those records. The lists are read
 * as copies, so plug-ins are called without the mutex held.
 */
#include "communication/TavStSender.h"

#include "communication/CommStatus.h"
#include "communication/ProxyStManager.h"
#include "core/NetworkMessageBin.h"

namespace tavmesh {

namespace {
constexpr auto kClassName = "TavStSender";
constexpr auto kStartFunction = "-[TavStSender startSendertToDestinations:withOptions:]";
} // namespace

std::shared_ptr<TavStSender> TavStSender::create(const std::shared_ptr<TAVURL>& source,
                                                 const std::shared_ptr<CommunicationMode>& mode,
                                                 const std::shared_ptr<CommunicationOptions>& options,
                                                 const std::weak_ptr<SenderListener>& listener, const QString& proxy) {
    std::shared_ptr<TavStSender> sender(new TavStSender(mode, proxy));
    sender->setSenderID(source);
    sender->setCommOptions(options);
    sender->setListener(listener);
    sender->setResponder(false);
    return sender;
}

TavStSender::TavStSender(const std::shared_ptr<CommunicationMode>& mode, const QString& proxy)
    : TavSender(QLatin1String(kClassName)), connectionMode_(mode), forcedProxy_(proxy) {}

std::shared_ptr<NetworkMessage> TavStSender::createMessage() {
    return std::make_shared<NetworkMessageBin>();
}

int TavStSender::addDestinations(const QList<std::shared_ptr<TAVURL>>& destinations,
                                 const std::shared_ptr<CommunicationOptions>& options) {
    (void)options; // the sender's own count
    int status = CommStatus::kSuccess;
    // A failing destination does not keep the later ones from being tried, and a later success
    // does not clear its status: results 0, -4, 0 give -4. An empty list gives success.
    for (const auto& destination : destinations) {
        const int result =
            openNewSenderConnectionFrom(senderID(), destination, forcedProxy_, connectionMode_, commOptions());
        if (result != CommStatus::kSuccess) {
            status = result;
        }
    }
    return status;
}

int TavStSender::openNewSenderConnectionFrom(const std::shared_ptr<TAVURL>& from, const std::shared_ptr<TAVURL>& to,
                                             const QString& forcedProxy, const std::shared_ptr<CommunicationMode>& mode,
                                             const std::shared_ptr<CommunicationOptions>& options) {
    // The source and mode are checked before anything is stored. A bad destination is refused only
    // after the sender id has been set.
    if (!from || !from->isValidTavurl() || !mode) {
        return CommStatus::kBadArgument;
    }
    setSenderID(from);
    if (!to || !to->isValidTavurl()) {
        return CommStatus::kBadArgument;
    }
    const auto resolver = naming();
    // A missing resolver gives an empty list and so ends as unresolved, just like a destination
    // that naming cannot find.
    const ResolvInfoList resolved = resolver ? resolver->solveDestination(to, kResolveTimeout, true) : ResolvInfoList();
    if (resolved.isEmpty() || !resolved.first()) {
        return CommStatus::kUnresolved;
    }
    const std::shared_ptr<ResolvInfo> entry = resolved.first();
    // Set ahead of the branch below, so the entry carries the forced proxy whether it joins a
    // stream or opens one.
    entry->setProxyAddress(forcedProxy);

    // A later destination joins the first stream connection.
    for (const auto& conn : connections()) {
        // The first multicast plug-in found takes the destination, and its status is the answer.
        // Returning here is what keeps a second connection from being opened.
        for (const auto& plugin : conn->pluginInterfaces()) {
            if (plugin->isMulticast()) {
                return plugin->addMulticastReceiver(entry, conn, options);
            }
        }
    }
    auto conn = std::make_shared<TavConnection>();
    conn->setSourceID(from);
    conn->setPreferredCommMode(mode);
    conn->setCommRole(TavConnection::kRoleSending);
    conn->setCommFlow(TavConnection::kFlowReplyOrStream);
    // This must come before the start, because startSendertToDestinations() fetches the connection
    // through connection() instead of taking it as an argument.
    setConnection(conn);
    setCommOptions(options);
    // Kept apart from the start status because the two can differ. If the start gives 0 and adding
    // the destination gives -4, the connection is recorded and -4 returned. If the start itself
    // fails, nothing is recorded and the next destination tries to open a stream again.
    int added = CommStatus::kSuccess;
    const int status = startSendertToDestinations(resolved, options, &added);
    if (status == CommStatus::kSuccess) {
        const auto plugins = conn->pluginInterfaces();
        // The plug-ins were fetched before locking, so the mutex covers just the two appends and
        // no call into the connection.
        std::lock_guard lock(listsMutex_);
        connections_.append(conn);
        if (!plugins.isEmpty()) {
            connInterfaces_.append(plugins.first());
        }
    }
    // The stream stays open for later destinations even when the proxy refused this one.
    return status == CommStatus::kSuccess ? added : status;
}

int TavStSender::startSendertToDestinations(const QList<std::shared_ptr<ResolvInfo>>& destinations,
                                            const std::shared_ptr<CommunicationOptions>& options) {
    // With no place to store it, the status of adding the destinations is dropped and the caller
    // learns only whether the stream started.
    return startSendertToDestinations(destinations, options, nullptr);
}

int TavStSender::startSendertToDestinations(const QList<std::shared_ptr<ResolvInfo>>& destinations,
                                            const std::shared_ptr<CommunicationOptions>& options, int* added) {
    const auto conn = connection();
    // Starting from failure makes a mode without a proxy digit answer failure.
    int result = CommStatus::kFailure;
    for (int digit : conn->preferredCommMode()->modes()) {
        if (digit != CommunicationMode::kProxy) {
            continue; // the streaming sender runs over the streaming proxy alone
        }
        const auto plugin = std::make_shared<ProxyStManager>();
        result = plugin->startSenderForConnection(conn, destinations, options);
        if (result == CommStatus::kSuccess) {
            log()->debugMessage(QStringLiteral("Added plugin interface for proxy"), kStartFunction);
            conn->addPluginInterface(plugin);
            const int status = plugin->addMulticastReceivers(destinations, conn, options);
            if (added) {
                *added = status;
            }
            // One started stream is enough: with digits 1, 3, 3 the second 3 is tried only if the
            // first fails.
            break;
        }
    }
    return result;
}

int TavStSender::stopSender() {
    for (const auto& conn : connections()) {
        conn->terminate();
    }
    return CommStatus::kSuccess;
}

void TavStSender::streamsMayBeLost() {
    for (const auto& plugin : connInterfaces()) {
        // The list holds plug-ins by their general interface, and only the streaming proxy kind
        // can be told of a loss; others are passed over.
        if (const auto stream = std::dynamic_pointer_cast<ProxyStManager>(plugin)) {
            stream->streamMayBeLost();
        }
    }
}

int TavStSender::renewStreams() {
    int status = CommStatus::kSuccess;
    for (const auto& plugin : connInterfaces()) {
        if (const auto stream = std::dynamic_pointer_cast<ProxyStManager>(plugin)) {
            const int result = stream->renewStream();
            // A stream that fails to renew does not hold back the rest; the last failure is what
            // the caller sees.
            if (result != CommStatus::kSuccess) {
                status = result;
            }
        }
    }
    return status;
}

int TavStSender::sendNetworkMessage(const std::shared_ptr<NetworkMessage>& message) {
    if (!message) {
        return CommStatus::kFailure;
    }
    // Encoding once, ahead of the loop, gives every stream the same bytes. A failed upload does
    // not stop the others, and with no stream recorded the loop is empty and the status stays
    // success.
    const QByteArray encoded = message->encode();
    int status = CommStatus::kSuccess;
    for (const auto& plugin : connInterfaces()) {
        const int result = plugin->sendData(encoded);
        if (result != CommStatus::kSuccess) {
            status = result;
        }
    }
    return status;
}

QList<std::shared_ptr<TavConnection>> TavStSender::connections() const {
    std::lock_guard lock(listsMutex_);
    // The returned copy lets callers loop over it while another thread adds a destination; a
    // stream added meanwhile is seen at the next call.
    return connections_;
}

QList<std::shared_ptr<PluginInterface>> TavStSender::connInterfaces() const {
    std::lock_guard lock(listsMutex_);
    return connInterfaces_;
}

} // namespace tavmesh
