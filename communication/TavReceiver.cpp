/*
 * Runs the life of a receiving endpoint: it starts a plug-in for each usable mode, registers the
 * address, passes incoming requests to the listener and sends back the replies. Starting and
 * stopping are transitions that one thread at a time owns through busyThread_; the slow work runs
 * without lock_, and plug-in reports that arrive meanwhile wait in deferred_ until the transition
 * is over. receivedMessage() leads to sendResponse() when the listener returns a reply, and
 * newStatus() leads to stopReceiver() when the last plug-in is gone. The connection record in
 * conn_ ties these paths together, since its plug-in list is what is counted, replied through and
 * terminated.
 */
#include "communication/TavReceiver.h"

#include "communication/CommStatus.h"
#include "communication/CommunicationManager.h"
#include "communication/EndpointMessage.h"
#include "communication/EndpointServices.h"
#include "communication/PluginRegistry.h"
#include "communication/SocketManager.h"
#include "communication/TavReceiverSender.h"
#include "core/NetworkMessageXml.h"

#include <QMap>

namespace tavmesh {

namespace {

constexpr auto kClassName = "TavReceiver";
constexpr auto kReceivedFunction = "-[TavReceiver receivedMessage:]";
constexpr auto kStopFunction = "-[TavReceiver stopReceiver]";
constexpr double kRegistrationVersion = 1.0;

} // namespace

std::shared_ptr<TavReceiver> TavReceiver::create(const std::shared_ptr<TAVURL>& address, const QString& proxyAddress,
                                                 const std::shared_ptr<CommunicationMode>& mode,
                                                 const std::shared_ptr<CommunicationOptions>& options,
                                                 const std::weak_ptr<ReceiverListener>& listener) {
    // The object is put into a shared_ptr before anything starts it, because startReceiver() calls
    // shared_from_this(), which cannot work inside the constructor.
    return started(std::shared_ptr<TavReceiver>(
        new TavReceiver(QLatin1String(kClassName), address, proxyAddress, mode, options, listener)));
}

TavReceiver::TavReceiver(const QString& className, const std::shared_ptr<TAVURL>& address,
                         const QString& proxyAddress, const std::shared_ptr<CommunicationMode>& mode,
                         const std::shared_ptr<CommunicationOptions>& options,
                         const std::weak_ptr<ReceiverListener>& listener)
    : log_(TavLogger::getLogFor(className)), receiverCallback_(listener), commOptions_(options), commMode_(mode),
      proxyAddress_(proxyAddress), receiverID_(address) {}

TavReceiver::~TavReceiver() = default;

void TavReceiver::stopReplySenders() {
    replySenders_.stopAll();
}

std::shared_ptr<TAVURL> TavReceiver::receiverID() const {
    std::lock_guard lock(fieldsMutex_);
    return receiverID_;
}

std::shared_ptr<TavConnection> TavReceiver::connection() const {
    std::lock_guard lock(fieldsMutex_);
    return conn_;
}

int TavReceiver::startReceiver() {
    return startWith([this] {
        return openNewReceiverConnectionFor(receiverID(), proxyAddress_, kRoleReceiver, commMode_, commOptions_,
                                            shared_from_this());
    });
}

// Claims the transition under lock_, runs open without it, then publishes the outcome under it
// again. The result is the status of open, even when a stop asked for meanwhile is carried out
// before returning.
int TavReceiver::startWith(const std::function<int()>& open) {
    {
        std::unique_lock lock(lock_);
        // A start made from inside this thread's own start or stop would wait for itself for ever,
        // so it is refused.
        if (busyThread_ == std::this_thread::get_id()) {
            return CommStatus::kFailure;
        }
        // Another thread's transition is waited out and the state is then looked at afresh: after
        // a successful start this caller has nothing to do, after a failed start or a stop it
        // opens the receiver itself.
        idle_.wait(lock, [this] { return !busyLocked(); });
        if (isStarted_) {
            return CommStatus::kSuccess;
        }
        busyThread_ = std::this_thread::get_id();
        stopWanted_ = false;
    }
    // The plug-ins' start logs in and asks the server: no lock of the receiver is held.
    const int status = open();
    bool stop = false;
    QList<Status> deferred;
    {
        std::lock_guard lock(lock_);
        busyThread_ = std::thread::id();
        if (status == CommStatus::kSuccess) {
            isStarted_ = true;
        }
        // The wish to stop is cleared in either case but acted on only after a success, since a
        // failed start leaves nothing to stop.
        stop = std::exchange(stopWanted_, false) && status == CommStatus::kSuccess;
        deferred.swap(deferred_);
    }
    idle_.notify_all();
    if (stop) {
        stopReceiver();
    }
    // Comes after busyThread_ is released, or newStatus() would queue the reports again, and after
    // the stop, so that reports of a receiver just stopped are dropped.
    handleDeferred(std::move(deferred));
    return status;
}

// The list is the caller's own, no longer deferred_, so a report that newStatus() queues during
// the loop does not disturb it.
void TavReceiver::handleDeferred(QList<Status> deferred) {
    for (const Status& report : std::as_const(deferred)) {
        newStatus(report.status, report.plugin);
    }
}

// The order matters: plug-ins first, then naming, then the manager's registry, so that an address
// is registered only once something listens on it and the registry receives only fully started
// receivers. A failure after the plug-ins were tried terminates those that did start.
int TavReceiver::openNewReceiverConnectionFor(const std::shared_ptr<TAVURL>& address, const QString& proxyAddress,
                                              int role, const std::shared_ptr<CommunicationMode>& mode,
                                              const std::shared_ptr<CommunicationOptions>& options,
                                              const std::shared_ptr<MessageCallback>& callback) {
    (void)role; // the record is always of the receiving role
    if (!address || !address->isValidTavurl() || !mode) {
        return CommStatus::kBadArgument;
    }
    {
        std::lock_guard lock(fieldsMutex_);
        receiverID_ = address;
    }
    const QString proxy = proxyAddress.isNull() ? QStringLiteral("") : proxyAddress;
    const auto manager = CommunicationManager::instance();
    // Its own entry, left by a stop that was not clean, is no other receiver.
    if (manager) {
        const auto registered = manager->getTavReceiverFromSourceID(address);
        if (registered && registered.get() != this) {
            return CommStatus::kAlreadyThere;
        }
    }

    auto record = std::make_shared<ResolvInfo>();
    record->setTavurlStr(address->description());
    record->setIpAdresses(EndpointServices::networkAddresses());
    record->setPort(0);
    record->setProxyAddress(proxy);
    record->setTimeout(kRegistrationTimeout);
    record->setVersion(kRegistrationVersion);

    auto conn = std::make_shared<TavConnection>();
    conn->setCommRole(TavConnection::kRoleReceiving);
    conn->setPreferredCommMode(mode);
    conn->setSourceID(address);
    conn->setResolvInfo(record);
    {
        // Published before the plug-ins start, because startReceivertWithOptions() reads the
        // record back through connection().
        std::lock_guard lock(fieldsMutex_);
        conn_ = conn;
    }

    if (startReceivertWithOptions(options, callback) != CommStatus::kSuccess) {
        // Nothing a failed start holds may deliver to a receiver that is dropped.
        conn->terminate();
        return CommStatus::kFailure;
    }
    // Read back from the connection because setResolvInfo() stored a copy: a socket plug-in's port
    // is set on that copy, while record still says 0.
    const auto registered = conn->resolvInfo();
    const auto naming = EndpointServices::naming();
    if (!naming || !naming->registerMappingLoopWithTAVURL(address, registered->ipAdresses(), registered->port(),
                                                          registered->proxyAddress())) {
        conn->terminate();
        return CommStatus::kFailure;
    }
    if (manager) {
        manager->addTavReceiver(shared_from_this());
    }
    return CommStatus::kSuccess;
}

// Tries every preferred mode and succeeds if at least one plug-in started: one failure and one
// success make a success. The modes that failed are not reported to the caller.
int TavReceiver::startReceivertWithOptions(const std::shared_ptr<CommunicationOptions>& options,
                                           const std::shared_ptr<MessageCallback>& callback) {
    const auto conn = connection();
    QMap<int, int> statusPerDigit;
    for (int digit : conn->preferredCommMode()->modes()) {
        const auto transport = PluginRegistry::transport(digit);
        // A mode with no registered transport is skipped without a status, so if that goes for all
        // modes the map stays empty and the result is kFailure.
        if (!transport) {
            continue;
        }
        const auto plugin = transport->make();
        // Messages from the socket mode come to this receiver whatever callback was passed in; the
        // other modes deliver to the callback.
        const std::shared_ptr<MessageCallback> target =
            digit == CommunicationMode::kSocket ? shared_from_this() : callback;
        const int status = plugin->startReceiverForConnection(conn, options, target);
        if (status == CommStatus::kSuccess) {
            // Only started plug-ins enter the record, so the count that newStatus() checks covers
            // just those that can deliver.
            conn->addPluginInterface(plugin);
            if (const auto socket = std::dynamic_pointer_cast<SocketManager>(plugin)) {
                conn->resolvInfo()->setPort(socket->socketPort());
            }
        }
        statusPerDigit.insert(digit, status);
    }
    for (int status : std::as_const(statusPerDigit)) {
        if (status == CommStatus::kSuccess) {
            return CommStatus::kSuccess;
        }
    }
    return CommStatus::kFailure;
}

// Every path answers true, including those that drop the message, so the result does not tell
// whether the listener got it.
bool TavReceiver::receivedMessage(const std::shared_ptr<MessageCallbackData>& data) {
    if (!data) {
        return true;
    }
    const auto message = data->msg();
    if (!message) {
        log_->debugMessage(QStringLiteral("Error receiving message from connection"), kReceivedFunction);
        return true;
    }
    const QByteArray payload = message->getPayloadRawWithIndex(0).value_or(QByteArray());
    // Text that is not a number reaches the listener as 0; the reply is built from msgID() itself
    // and not from this number.
    const int number = message->msgID().toInt();
    const QString sender = message->senderId();
    const auto listener = receiverCallback_.lock();
    const auto self = shared_from_this();
    // The listener is asked about the sender before the message type is looked at, so it may be
    // asked about messages that are then dropped for not being requests.
    if (!listener || !listener->receiverAcceptConnectionfromTAVURL(self, sender)) {
        return true;
    }
    if (message->msgType() != QLatin1String(kMsgTypeRequest)) {
        return true;
    }
    const QString operation = message->msgOperation();
    if (operation == QLatin1String(EndpointMessage::kSendData)) {
        listener->receiverReceivedMessage(self, number, sender, payload);
    } else if (operation == QLatin1String(EndpointMessage::kSendRequestData)) {
        // An empty byte array is still a reply and is sent; only a missing value means that there
        // is none.
        const std::optional<QByteArray> reply = listener->receiverReceivedMessageRequest(self, number, sender, payload);
        if (!reply) {
            return true; // a listener that takes no requests gives no reply
        }
        // A request without the kSync entry keeps its tag; only an explicit kFalse replaces it.
        // sendResponse() tries the duplex plug-ins only for a tag of 0 or more.
        if (message->getPayloadWithKey(QLatin1String(EndpointMessage::kSync)) ==
            QLatin1String(EndpointMessage::kFalse)) {
            data->setReqTag(MessageCallbackData::kNoSocket);
        }
        sendResponse(*reply, message, data->reqTag());
    }
    return true;
}

// Tries first to answer through a duplex plug-in under the request's tag, then through a reply
// sender to the requester's address. The second way is also the fallback when each duplex plug-in
// fails, and kSuccess means that one of the two took the reply.
int TavReceiver::sendResponse(const QByteArray& payload, const std::shared_ptr<NetworkMessage>& request, int reqTag) {
    const auto own = receiverID();
    auto reply = std::make_shared<NetworkMessageXml>(
        request->msgID(), QLatin1String(EndpointMessage::kSendResponseData), QLatin1String(kMsgTypeResponse),
        own->description(), request->senderId());
    reply->addPayloadRaw(payload.isNull() ? QByteArray("") : payload, QLatin1String(EndpointMessage::kContentMsgStr));
    // Returned as it came, because the requester's shared reply receiver uses this number to find
    // the sender that asked; a request without it gets an empty value.
    reply->addPayload(request->getPayloadWithKey(QLatin1String(EndpointMessage::kSenderConnectionId)).value_or(QString()),
                      QLatin1String(EndpointMessage::kSenderConnectionId));

    int status = CommStatus::kFailure;
    const auto conn = connection();
    if (reqTag >= 0 && conn) {
        const QByteArray encoded = reply->encode();
        for (const auto& plugin : conn->pluginInterfaces()) {
            if (plugin->isDuplex()) {
                status = plugin->sendSyncResponse(encoded, reqTag);
                if (status == CommStatus::kSuccess) {
                    break;
                }
            }
        }
    }
    if (status != CommStatus::kSuccess && conn) {
        const QString requesterText = request->senderId();
        // The requester's last reply sender carries this reply too; one whose connection is gone is
        // stopped, and a new one is opened.
        if (const auto kept = replySenders_.take(requesterText)) {
            if (kept->sendResponseData(reply) == CommStatus::kSuccess) {
                replySenders_.giveBack(requesterText, kept);
                return CommStatus::kSuccess;
            }
            kept->stopSender();
        }
        const auto requester = TAVURL::create(requesterText);
        const auto ownAddress = TAVURL::create(own->description());
        if (requester && ownAddress) {
            if (const auto replySender =
                    TavReceiverSender::create(ownAddress, requester, conn->preferredCommMode(), commOptions_)) {
                status = replySender->sendResponseData(reply);
                if (status == CommStatus::kSuccess) {
                    // Ownership follows the outcome, as for the kept sender above: a sender that
                    // delivered goes back for the next reply, one that failed is stopped.
                    replySenders_.giveBack(requesterText, replySender);
                } else {
                    replySender->stopSender();
                }
            }
        }
    }
    return status;
}

// Takes a plug-in's report out of the connection and ends the receiver once no plug-in is left.
// With two plug-ins the first loss changes nothing for the listener; the second stops the receiver
// and is reported.
bool TavReceiver::newStatus(std::optional<int> status, const std::shared_ptr<PluginInterface>& plugin) {
    {
        std::lock_guard lock(lock_);
        // During a start or stop the plug-in list is still changing, so counting it now could end
        // a receiver whose next plug-in is about to start.
        if (busyLocked()) {
            deferred_.append({status, plugin});
            return true;
        }
        if (!isStarted_) {
            return true; // a status of a stopped receiver's plug-in is old news
        }
    }
    const auto conn = connection();
    // A report without a status removes nothing, but the count below is still checked.
    if (status && plugin) {
        conn->removePluginInterface(plugin.get());
    }
    if (conn->getNumberOfPluginInterfaces() != 0) {
        return true;
    }
    // Only the report whose stop ends the receiver tells the listener.
    bool stopped = false;
    // The flag stays false when another thread's stop came first, which keeps the listener from
    // being told twice.
    stopReceiver(&stopped);
    if (stopped) {
        if (const auto listener = receiverCallback_.lock()) {
            listener->newStatus(status.value_or(0), shared_from_this());
        }
    }
    return true;
}

int TavReceiver::stopReceiver() {
    return stopReceiver(nullptr);
}

// Claims the transition as startWith() does and releases it at the end. Stopping a receiver that
// is not started, or is already in transition, counts as success.
int TavReceiver::stopReceiver(bool* stopped) {
    {
        std::lock_guard lock(lock_);
        if (busyLocked()) {
            // The start under way is undone when it ends; a stop under way is this stop.
            if (busyThread_ != std::this_thread::get_id()) {
                stopWanted_ = true;
            }
            return CommStatus::kSuccess;
        }
        if (!isStarted_) {
            return CommStatus::kSuccess;
        }
        busyThread_ = std::this_thread::get_id();
    }
    // Set only past the early returns, so it marks the one call that really carries out the stop.
    if (stopped) {
        *stopped = true;
    }
    // The plug-ins' terminate and the reply senders' stop may wait for a server: no lock of the
    // receiver is held.
    replySenders_.stopAll();
    int status = CommStatus::kSuccess;
    const auto conn = connection();
    // Every plug-in is terminated even after a failure, and the last result other than success is
    // kept: success, failure, success gives failure.
    for (const auto& plugin : conn->pluginInterfaces()) {
        const int result = plugin->terminate();
        if (result != CommStatus::kSuccess) {
            status = result;
        }
    }
    const auto address = receiverID();
    const QString text = address->description();
    log_->debugMessage(QStringLiteral("After stopping receivers for connection %1 status %2").arg(text).arg(status),
                       kStopFunction);
    // Cleared even when a plug-in failed to end, and before busyThread_ is released, so that a
    // waiting start opens anew and the deferred reports are dropped.
    isStarted_ = false;
    // After a failed terminate the naming and manager entries stay in place;
    // openNewReceiverConnectionFor() accepts this receiver's own entry, so it can be started
    // again.
    if (status == CommStatus::kSuccess) {
        const auto naming = EndpointServices::naming();
        const bool unregistered = naming && naming->unregisterDestination(address);
        log_->debugMessage(
            QStringLiteral("Unregister destination for connection %1 status %2").arg(text).arg(unregistered ? 1 : 0),
            kStopFunction);
        const auto manager = CommunicationManager::instance();
        if (manager && manager->removeTavReceiver(shared_from_this()) != CommStatus::kSuccess) {
            log_->debugMessage(QStringLiteral("Error deleting connection %1").arg(text), kStopFunction);
        }
        log_->debugMessage(QStringLiteral("After deleting connection %1").arg(text), kStopFunction);
    }
    QList<Status> deferred;
    {
        std::lock_guard lock(lock_);
        busyThread_ = std::thread::id();
        stopWanted_ = false;
        deferred.swap(deferred_);
    }
    idle_.notify_all();
    // Reports of the plug-ins just terminated are old news; they are dropped the usual way.
    handleDeferred(std::move(deferred));
    return status;
}

} // namespace tavmesh
