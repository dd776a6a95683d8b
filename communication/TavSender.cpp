/*
 * Turns payloads into numbered messages and hands them to the transport plug-in that was started
 * when the sender was opened. Opening resolves the destinations through naming, builds a
 * connection record and keeps the first transport of the mode that starts. Requests also need a
 * way back: a synchronous one on a duplex plug-in gets its reply from the same call, the others
 * need a running reply receiver first. Replies meet in receivedMessage, which gives them to the
 * pending-request table or to the listener. The mutex guards the fields and is held just long
 * enough to copy or set them.
 */
#include "communication/TavSender.h"

#include "communication/CommStatus.h"
#include "communication/CommunicationManager.h"
#include "communication/EndpointMessage.h"
#include "communication/EndpointServices.h"
#include "communication/PluginRegistry.h"
#include "communication/TavSenderReceiver.h"
#include "core/NetworkMessageXml.h"

#include <limits>

namespace tavmesh {

namespace {

constexpr auto kClassName = "TavSender";
constexpr auto kStartFunction = "-[TavSender(protected) startSendertToDestinations:withOptions:]";
constexpr auto kStopFunction = "-[TavSender stopSender]";

// Null pointers count as invalid, so a list of one null, one invalid and one valid address gives
// 1. Callers only test for 0: one valid address is enough, and the whole list then goes to naming
// unfiltered.
int countValid(const QList<std::shared_ptr<TAVURL>>& addresses) {
    return int(std::count_if(addresses.begin(), addresses.end(),
                             [](const std::shared_ptr<TAVURL>& a) { return a && a->isValidTavurl(); }));
}

} // namespace

std::shared_ptr<TavSender> TavSender::create(const std::shared_ptr<TAVURL>& source,
                                             const QList<std::shared_ptr<TAVURL>>& destinations,
                                             const std::shared_ptr<CommunicationMode>& mode,
                                             const std::shared_ptr<CommunicationOptions>& options,
                                             const std::weak_ptr<SenderListener>& listener) {
    std::shared_ptr<TavSender> sender(new TavSender(QLatin1String(kClassName)));
    if (sender->openNewSenderConnectionFrom(source, destinations, TavConnection::kRoleSending,
                                            TavConnection::kFlowSender, mode, options) != CommStatus::kSuccess) {
        return nullptr;
    }
    // The table is what makes synchronous requests possible: sendRequestResponseData has nothing
    // to wait on without it. Reply senders are opened by another path and get none here.
    sender->setRequestTable(std::make_shared<PendingRequestTable>());
    sender->setListener(listener);
    return sender;
}

std::shared_ptr<TavSender> TavSender::create(const std::shared_ptr<TAVURL>& source,
                                             const std::shared_ptr<TAVURL>& destination,
                                             const std::shared_ptr<CommunicationMode>& mode,
                                             const std::shared_ptr<CommunicationOptions>& options,
                                             const std::weak_ptr<SenderListener>& listener) {
    return create(source, QList<std::shared_ptr<TAVURL>>{destination}, mode, options, listener);
}

// The naming service is fetched once, here, and may be null; opening and adding destinations check
// it and answer kUnresolved.
TavSender::TavSender(const QString& className)
    : log_(TavLogger::getLogFor(className)), comManager_(CommunicationManager::instance()),
      naming_(EndpointServices::naming()) {}

TavSender::~TavSender() = default;

std::shared_ptr<TAVURL> TavSender::senderID() const {
    std::lock_guard lock(mutex_);
    return senderID_;
}

// The caller gets its own reference, so the record stays alive for the whole operation even when
// startConnection puts another one in its place meanwhile.
std::shared_ptr<TavConnection> TavSender::connection() const {
    std::lock_guard lock(mutex_);
    return conn_;
}

std::shared_ptr<CommunicationOptions> TavSender::commOptions() const {
    std::lock_guard lock(mutex_);
    return commOptions_;
}

void TavSender::setConnection(const std::shared_ptr<TavConnection>& conn) {
    std::lock_guard lock(mutex_);
    conn_ = conn;
}

void TavSender::setCommOptions(const std::shared_ptr<CommunicationOptions>& options) {
    std::lock_guard lock(mutex_);
    commOptions_ = options;
}

void TavSender::setSenderID(const std::shared_ptr<TAVURL>& senderID) {
    std::lock_guard lock(mutex_);
    senderID_ = senderID;
}

void TavSender::setListener(const std::weak_ptr<SenderListener>& listener) {
    std::lock_guard lock(mutex_);
    senderListner_ = listener;
}

void TavSender::setRequestTable(std::shared_ptr<PendingRequestTable> table) {
    std::lock_guard lock(mutex_);
    requestsMng_ = std::move(table);
}

int TavSender::openNewSenderConnectionFrom(const std::shared_ptr<TAVURL>& source,
                                           const QList<std::shared_ptr<TAVURL>>& destinations, int role, int flow,
                                           const std::shared_ptr<CommunicationMode>& mode,
                                           const std::shared_ptr<CommunicationOptions>& options) {
    if (!source || !source->isValidTavurl() || !mode) {
        return CommStatus::kBadArgument;
    }
    // Must come before startConnection, which reads the source back through senderID() for the
    // connection record.
    setSenderID(source);
    if (countValid(destinations) == 0) {
        return CommStatus::kBadArgument;
    }
    if (!naming_) {
        return CommStatus::kUnresolved;
    }
    const auto answer = naming_->solveDestinations(destinations, kResolveTimeout, true);
    // An empty answer starts no plug-in: the cache may only be stale, so naming is asked afresh first.
    if (!answer.isEmpty() &&
        startConnection(answer, role, flow, mode, options) == CommStatus::kSuccess) {
        return CommStatus::kSuccess;
    }
    // Reached both when the cached answer was empty and when no transport would start with it. The
    // result of this second attempt is final, even if the fresh answer is empty too.
    const auto fresh = naming_->solveDestinations(destinations, kResolveTimeout, false);
    return startConnection(fresh, role, flow, mode, options);
}

// Each attempt gets a new connection record, so nothing from a failed cached attempt carries over
// to the fresh one. The record is filled in and stored before the plug-ins start, because the next
// step fetches it through connection().
int TavSender::startConnection(const QList<std::shared_ptr<ResolvInfo>>& destinations, int role, int flow,
                               const std::shared_ptr<CommunicationMode>& mode,
                               const std::shared_ptr<CommunicationOptions>& options) {
    auto conn = std::make_shared<TavConnection>();
    conn->setSourceID(senderID());
    conn->setPreferredCommMode(mode);
    conn->setCommRole(role);
    conn->setCommFlow(flow);
    setConnection(conn);
    setCommOptions(options);
    return startSendertToDestinations(destinations, options);
}

int TavSender::startSendertToDestinations(const QList<std::shared_ptr<ResolvInfo>>& destinations,
                                          const std::shared_ptr<CommunicationOptions>& options) {
    const auto conn = connection();
    int result = CommStatus::kFailure;
    // The mode's order is the order of preference: the first transport that starts is added to the
    // connection and ends the search, so at most one plug-in is added here. Digits without a
    // registered transport are skipped. When nothing starts, the last plug-in's status is
    // returned, or kFailure if none was tried.
    for (int digit : conn->preferredCommMode()->modes()) {
        const auto transport = PluginRegistry::transport(digit);
        if (!transport) {
            continue;
        }
        const auto plugin = transport->make();
        result = plugin->startSenderForConnection(conn, destinations, options);
        if (result == CommStatus::kSuccess) {
            log_->debugMessage(QStringLiteral("Added plugin interface for %1").arg(transport->name), kStartFunction);
            conn->addPluginInterface(plugin);
            break;
        }
    }
    return result;
}

std::shared_ptr<NetworkMessage> TavSender::createMessage() {
    return std::make_shared<NetworkMessageXml>();
}

int TavSender::nextMessageNumber() {
    // 0 and the negative numbers are statuses: after the largest int comes 1.
    int current = requestIDCounter_.load();
    // The exchange succeeds only if the counter still holds the value read, and otherwise reloads
    // it. Two threads that both read 7 end up with 8 and 9: the loser sees 8 and computes again.
    int next;
    do {
        next = current == std::numeric_limits<int>::max() ? 1 : current + 1;
    } while (!requestIDCounter_.compare_exchange_weak(current, next));
    return next;
}

int TavSender::sendData(const QByteArray& payload) {
    return sendData(payload, false, false);
}

int TavSender::sendRequestData(const QByteArray& payload) {
    return sendData(payload, true, false);
}

// The common path of all three kinds of sending. The positive number returned is also the message
// id, by which a reply is matched later; failures come back as a negative status, so one int
// serves for both.
int TavSender::sendData(const QByteArray& payload, bool asRequest, bool synchronously) {
    if (isResponder_) {
        return CommStatus::kFailure;
    }
    const auto conn = connection();
    if (!conn) {
        return CommStatus::kFailure;
    }
    const auto message = createMessage();
    const int number = nextMessageNumber();
    const QString id = QString::number(number);
    message->setMsgID(id);
    message->setSenderId(conn->sourceID() ? conn->sourceID()->description() : QString());
    // One-way messages carry the request type as well; the operation set next is what tells the
    // two apart.
    message->setMsgType(QLatin1String(kMsgTypeRequest));
    message->setMsgOperation(QLatin1String(asRequest ? EndpointMessage::kSendRequestData : EndpointMessage::kSendData));
    // A null payload becomes an empty, non-null one, so the content entry is present in every
    // message.
    message->addPayloadRaw(payload.isNull() ? QByteArray("") : payload, QLatin1String(EndpointMessage::kContentMsgStr));
    if (asRequest) {
        message->addPayload(QString::number(conn->connectionID()), QLatin1String(EndpointMessage::kSenderConnectionId));
        message->addPayload(QLatin1String(synchronously ? EndpointMessage::kTrue : EndpointMessage::kFalse),
                            QLatin1String(EndpointMessage::kSync));
        if (synchronously) {
            std::shared_ptr<PendingRequestTable> table;
            {
                std::lock_guard lock(mutex_);
                table = requestsMng_;
            }
            // The id has to be pending before the message leaves. On a duplex plug-in the reply is
            // processed inside sendNetworkMessage, and receivedMessage would treat an unknown id
            // as an asynchronous reply and pass it to the listener.
            if (table) {
                table->setPendingRequest(id);
            }
        }
    }
    if (sendNetworkMessage(message, asRequest, synchronously) != CommStatus::kSuccess) {
        // Nobody will wait for a request that was not sent, so its entry is withdrawn.
        if (asRequest && synchronously) {
            std::shared_ptr<PendingRequestTable> table;
            {
                std::lock_guard lock(mutex_);
                table = requestsMng_;
            }
            if (table) {
                table->unsetPendingRequest(id);
            }
        }
        return CommStatus::kFailure;
    }
    return number;
}

// The creation lock is held throughout, so two threads sending their first request cannot both
// create a receiver. The field mutex is released before create, since connection() and
// commOptions() take it themselves. If creation yields nothing, the field stays null and the next
// request tries again.
std::shared_ptr<TavSenderReceiver> TavSender::replyReceiver() {
    std::lock_guard creation(TavSenderReceiver::creationLock());
    std::shared_ptr<TavSenderReceiver> current;
    {
        std::lock_guard lock(mutex_);
        current = receiver_;
    }
    if (!current) {
        const auto conn = connection();
        current = TavSenderReceiver::create(conn->sourceID(), QString::number(conn->connectionID()),
                                            conn->preferredCommMode(), commOptions(), shared_from_this());
        std::lock_guard lock(mutex_);
        receiver_ = current;
        return current;
    }
    // A reply receiver that stopped (its transport failed) would let every reply fall on the floor.
    if (!current->isStarted() && current->startReceiver() != CommStatus::kSuccess) {
        return nullptr;
    }
    return current;
}

// Encodes once and offers the same bytes to the plug-ins in turn until one takes them; kFailure
// means that none did, or that there was no connection or message.
int TavSender::sendNetworkMessage(const std::shared_ptr<NetworkMessage>& message, bool asRequest,
                                  bool synchronously) {
    const auto conn = connection();
    if (!conn || !message) {
        return CommStatus::kFailure;
    }
    const QByteArray encoded = message->encode();
    for (const auto& plugin : conn->pluginInterfaces()) {
        // A null answer means this plug-in failed, and the next one is tried; the request is not
        // repeated one-way on the same plug-in. A reply is fed through receivedMessage, so it
        // reaches the pending table just as one from the reply receiver does, before the caller
        // starts waiting.
        if (plugin->isDuplex() && asRequest && synchronously) {
            const QByteArray replyBytes = plugin->sendSyncRequest(encoded);
            if (!replyBytes.isNull()) {
                receivedMessage(std::make_shared<MessageCallbackData>(NetworkMessageXml::create(replyBytes)));
                return CommStatus::kSuccess;
            }
            continue;
        }
        // The receiver must be running before the request goes out, or a quick reply would find
        // nobody listening.
        if (asRequest && !replyReceiver()) {
            continue;
        }
        if (plugin->sendData(encoded) == CommStatus::kSuccess) {
            return CommStatus::kSuccess;
        }
    }
    return CommStatus::kFailure;
}

// A null result means failure: not sent, no reply, or a message that is not a response. A reply
// with empty content gives an empty but non-null array, so callers must test isNull() and not
// isEmpty() to tell them apart.
QByteArray TavSender::sendRequestResponseData(const QByteArray& payload) {
    const int number = sendData(payload, true, true);
    if (number < 0) {
        return {};
    }
    std::shared_ptr<PendingRequestTable> table;
    {
        std::lock_guard lock(mutex_);
        table = requestsMng_;
    }
    const auto reply = table ? table->waitPendingResponseForMessage(QString::number(number)) : nullptr;
    if (!reply || reply->msgType() != QLatin1String(kMsgTypeResponse)) {
        return {};
    }
    const QByteArray answer = reply->getPayloadRawWithIndex(0).value_or(QByteArray());
    return answer.isNull() ? QByteArray("") : answer;
}

bool TavSender::receivedMessage(const std::shared_ptr<MessageCallbackData>& data) {
    if (!data || !data->msg()) {
        return true;
    }
    const auto reply = data->msg();
    if (reply->msgOperation() != QLatin1String(EndpointMessage::kSendResponseData)) {
        return true;
    }
    std::shared_ptr<PendingRequestTable> table;
    std::shared_ptr<SenderListener> listener;
    std::shared_ptr<TavConnection> conn;
    {
        // Copies are taken so that the table and the listener are called without the mutex; a
        // listener may then call back into this sender. Locking the weak pointer also keeps the
        // listener alive during its call.
        std::lock_guard lock(mutex_);
        table = requestsMng_;
        listener = senderListner_.lock();
        conn = conn_;
    }
    const QString id = reply->msgID();
    // A pending id ends here in either case: a reply from an address that is not a destination is
    // dropped, leaves the request pending and is not shown to the listener.
    if (table && table->isPendingRequest(id)) {
        // Only one of the sender's own destinations may answer its synchronous requests.
        if (conn && conn->getDestination(reply->senderId())) {
            table->addPendingResponse(reply);
        }
        return true;
    }
    if (listener) {
        listener->senderReceivedMessageResponse(shared_from_this(), id.toInt(), reply->senderId(),
                                                reply->getPayloadRawWithIndex(0).value_or(QByteArray()));
    }
    return true;
}

// Transport statuses change nothing in a sender; a failing plug-in stays in the connection and
// shows itself by the status of the next send.
bool TavSender::newStatus(std::optional<int> status, const std::shared_ptr<PluginInterface>& plugin) {
    (void)status;
    (void)plugin;
    return true;
}

int TavSender::addDestinations(const QList<std::shared_ptr<TAVURL>>& destinations,
                               const std::shared_ptr<CommunicationOptions>& options) {
    if (isResponder_) {
        return CommStatus::kFailure;
    }
    if (countValid(destinations) == 0) {
        return CommStatus::kBadArgument;
    }
    if (!naming_) {
        return CommStatus::kUnresolved;
    }
    // The cached addresses are tried first, and naming is asked afresh only if the plug-in does
    // not accept them.
    if (addResolved(naming_->solveDestinations(destinations, kResolveTimeout, true), options) == CommStatus::kSuccess) {
        return CommStatus::kSuccess;
    }
    return addResolved(naming_->solveDestinations(destinations, kResolveTimeout, false), options);
}

int TavSender::addResolved(const QList<std::shared_ptr<ResolvInfo>>& destinations,
                           const std::shared_ptr<CommunicationOptions>& options) {
    const auto conn = connection();
    int status = CommStatus::kSuccess;
    for (const auto& plugin : conn->pluginInterfaces()) {
        status = plugin->isMulticast() ? plugin->addMulticastReceivers(destinations, conn, options)
                                       : plugin->addUnicastReceivers(destinations, conn, options);
    }
    return status;
}

int TavSender::addDestination(const std::shared_ptr<TAVURL>& destination,
                              const std::shared_ptr<CommunicationOptions>& options) {
    return addDestinations(QList<std::shared_ptr<TAVURL>>{destination}, options);
}

int TavSender::stopSender() {
    int status = CommStatus::kSuccess;
    std::shared_ptr<TavSenderReceiver> receiver;
    {
        std::lock_guard lock(mutex_);
        receiver = receiver_;
    }
    const auto conn = connection();
    if (receiver && conn) {
        // The receiver is told by connection id which sender is leaving, the same id under which
        // replyReceiver asked for it. This comes before the plug-ins are terminated.
        status = receiver->stopReceiverForSender(QString::number(conn->connectionID()));
    }
    if (conn) {
        for (const auto& plugin : conn->pluginInterfaces()) {
            // The lowest status is kept, so a failure is not hidden by a later success: 0, then
            // -5, then 0 gives -5.
            status = std::min(status, plugin->terminate());
        }
    }
    log_->debugMessage(QStringLiteral("After deleting connection"), kStopFunction);
    return status;
}

} // namespace tavmesh
