/*
 * Relays messages through proxies in one of two roles at a time. A sender opens a relay connection
 * at the proxies of its destinations and posts data over it. A receiver starts itself at one
 * proxy, registers with that URL's shared ProxyConnection, and passes what the poll delivers on to
 * a weakly held listener. Nearly every request goes through send, which copes with a refused
 * session id; a relay connection bound to an older session is then opened again with its recorded
 * destinations. Starting, sending and stopping run under mutex_, while deliveries read just the
 * started flag and the listener, which has a mutex of its own, so they don't wait for a request
 * under way.
 */
#include "communication/ProxyManager.h"

#include "communication/CommStatus.h"
#include "communication/ProxyConnection.h"
#include "communication/TavConnection.h"
#include "core/NetworkMessageXml.h"
#include "core/SessionRefusal.h"
#include "core/Tavmesh.h"

namespace tavmesh {

namespace {

// Labels that tell the logger where a line comes from; no behaviour depends on these texts.
constexpr const char* kFunctionAdd = "-[ProxyManager addMulticastReceivers:to:andOption:]";
constexpr const char* kFunctionSend = "-[ProxyManager sendData:]";
constexpr const char* kFunctionStopSender = "-[ProxyManager stopSender]";
constexpr const char* kFunctionStartReceiver = "-[ProxyManager startReceiverForConnection:withOptions:andCallback:]";
constexpr const char* kFunctionStopReceiver = "-[ProxyManager stopReceiver]";
constexpr const char* kFunctionReceived = "-[ProxyManager receivedMessage:]";
constexpr const char* kFunctionStatus = "-[ProxyManager newStatus:]";
constexpr const char* kCallbackGone = "A receiver callback is no more available";
// Takes the place of the session id wherever a request is written to the log.
constexpr const char* kHiddenSession = "(session id hidden)";

QString latin(const char* text) {
    return QString::fromLatin1(text);
}

QString flag(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// The first parameter as a decimal integer; 0 when it is not one.
int firstAsInt(const NetworkMessage& reply) {
    // A missing parameter, a text such as "abc" and a real "0" all give 0 here. Callers that must
    // tell them apart, as the receiver's start does, parse the text themselves with toInt's
    // success flag.
    return reply.getPayloadWithIndex(0).value_or(QString()).toInt();
}

} // namespace

std::shared_ptr<ProxyManager> ProxyManager::create() {
    return std::make_shared<ProxyManager>();
}

ProxyManager::ProxyManager() : log_(TavLogger::getLogFor(QStringLiteral("ProxyManager"))) {}

std::shared_ptr<NetworkMessageXml> ProxyManager::request(const char* operation) {
    // No id: the request channel gives it one.
    return std::make_shared<NetworkMessageXml>(QStringLiteral(""), latin(operation), latin(kMsgTypeRequest),
                                               QStringLiteral(""), QStringLiteral(""));
}

// Sends one operation and gives its reply, or null when it could not be sent or the proxy answered
// with an exception. The session id goes in and out: after the call it may be a renewed one, so
// callers must go on with the updated value and can compare it with the session their relay
// connection was opened under.
std::shared_ptr<NetworkMessageXml> ProxyManager::send(ProxyConnection& connection, const char* operation,
                                                      QString* sessionId, const Fill& fill) {
    // Copied before the call, which may overwrite the caller's id; the copy is what shows a
    // renewal and names the refused id to the connection.
    const QString held = *sessionId;
    const auto reply = SessionRefusal::sendRenewing(
        connection.proxyURL(), sessionId, [&](const QString& id) -> std::shared_ptr<NetworkMessageXml> {
            // Built inside the callback, so that an attempt under another id starts from an empty
            // message instead of adding a second set of parameters to the first one. For the same
            // reason fill must take the id it is handed, not one it captured.
            auto message = request(operation);
            fill(*message, id);
            auto answer = std::make_shared<NetworkMessageXml>();
            return connection.sendRequest(message, answer) ? answer : nullptr;
        });
    // The id is shared by every user of this ProxyConnection, so a renewal is passed back to it;
    // otherwise the next getSessionID would hand out the refused one again.
    if (*sessionId != held) {
        connection.keepRenewedSessionID(held, *sessionId);
    }
    if (!reply || reply->msgType() == QLatin1String(kMsgTypeException)) {
        return nullptr;
    }
    return reply;
}

// Opens a relay connection anew at a proxy where one was held under an earlier session, naming
// every destination recorded for the URL. On success the new connection id and its session replace
// the old pair; on failure both stay as they were. The caller holds mutex_.
bool ProxyManager::reopenRelay(ProxyConnection& connection, const QString& url, QString* sessionId) {
    const QStringList destinations = relayDestinations_.value(url);
    const auto reply = send(connection, kOpenConnection, sessionId, [&](NetworkMessageXml& message, const QString& id) {
        message.addPayload(id, latin(kSessionIdKey));
        message.addPayload(sourceID_, latin(kSourceIdKey));
        for (const QString& destination : destinations) {
            message.addPayload(destination);
        }
    });
    // A negative number is a refusal, and so is a reply without parameters. For example "7" is
    // accepted and becomes the connection id, while "-2" leaves the old one in place.
    if (!reply || reply->getParameterCount() == 0 || firstAsInt(*reply) < 0) {
        return false;
    }
    proxyConnIDs_.insert(url, reply->getPayloadWithIndex(0).value_or(QString()));
    relaySessions_.insert(url, *sessionId);
    log_->debugMessage(QStringLiteral("Relay connection opened again under a new session"), kFunctionSend);
    return true;
}

// Asks the authentication manager directly, passing by the id kept in ProxyConnection; the stop
// operations use it. A null text comes back when there is no manager.
QString ProxyManager::askSessionID(const QString& proxyURL) {
    const std::shared_ptr<AuthenticationManagerBase> manager = Tavmesh::instance()->authenticationManager();
    return manager ? manager->getSessionIDForService(proxyURL) : QString();
}

QString ProxyManager::describeWithout(const NetworkMessageXml& message, const QString& sessionId) const {
    QString text = message.description();
    // Replacing an empty text would match at every position and scatter the placeholder through
    // the whole description.
    if (!sessionId.isEmpty()) {
        text.replace(sessionId, latin(kHiddenSession));
    }
    return text;
}

// The lock covers just the turning of the weak pointer into a strong one. The caller then holds
// the listener for the length of its call, with no lock of this object taken, so the listener may
// call back into the manager.
std::shared_ptr<MessageCallback> ProxyManager::endpoint() const {
    std::lock_guard lock(listenerMutex_);
    return receiverListener_.lock();
}

int ProxyManager::startSenderForConnection(const std::shared_ptr<TavConnection>& connection,
                                           const QList<std::shared_ptr<ResolvInfo>>& destinations,
                                           const std::shared_ptr<CommunicationOptions>& options) {
    // addMulticastReceivers takes the same mutex again on this thread, so mutex_ has to stay a
    // recursive one.
    std::lock_guard lock(mutex_);
    if (isSenderStarted_ || isReceiverStarted_) {
        return CommStatus::kFailure;
    }
    // sendData and stopSender walk this list, so a new start must not inherit the proxies of an
    // earlier run.
    proxyURLs_.clear();
    const int result = addMulticastReceivers(destinations, connection, options);
    if (result == CommStatus::kSuccess) {
        isSenderStarted_ = true;
    }
    return result;
}

int ProxyManager::addMulticastReceiver(const std::shared_ptr<ResolvInfo>& destination,
                                       const std::shared_ptr<TavConnection>& connection,
                                       const std::shared_ptr<CommunicationOptions>& options) {
    return addMulticastReceivers({destination}, connection, options);
}

// Adds the destinations the connection does not know yet and announces them, with one request for
// each proxy, to the proxies they sit behind. Succeeds when at least one proxy accepted its share;
// destinations a proxy refused are taken out of the connection again.
int ProxyManager::addMulticastReceivers(const QList<std::shared_ptr<ResolvInfo>>& destinations,
                                        const std::shared_ptr<TavConnection>& connection,
                                        const std::shared_ptr<CommunicationOptions>& options) {
    (void)options;
    if (!connection) {
        return CommStatus::kBadArgument;
    }
    std::lock_guard lock(mutex_);
    QList<std::shared_ptr<ResolvInfo>> added;
    for (const auto& destination : destinations) {
        // Null entries and known destinations are skipped. As each new one is added to the
        // connection at once, a destination listed twice in the same call is also caught here the
        // second time.
        if (!destination || connection->getDestination(destination->tavurlStr())) {
            continue;
        }
        connection->addDestination(destination);
        added.append(destination);
        // Keeps each proxy URL once, so that two destinations behind the same proxy share one
        // relay connection and a message is posted there once.
        if (!proxyURLs_.contains(destination->proxyAddress())) {
            proxyURLs_.append(destination->proxyAddress());
        }
    }
    // Nothing new is no error and costs no request. A sender started with an empty list therefore
    // counts as started and can be given destinations later.
    if (added.isEmpty()) {
        return CommStatus::kSuccess;
    }
    int result = CommStatus::kFailure;
    for (const QString& url : std::as_const(proxyURLs_)) {
        if (url.isEmpty()) {
            log_->warnMessage(QStringLiteral("invalid proxy url: %1").arg(url), kFunctionAdd);
            continue;
        }
        const std::shared_ptr<ProxyConnection> proxy = ProxyConnection::instance(url);
        proxyConns_.insert(url, proxy);
        connOptions_ = connection->options();
        sourceID_ = connection->sourceID() ? connection->sourceID()->description() : QStringLiteral("");
        // May log in and block, with mutex_ held: other operations of this manager wait meanwhile.
        QString sessionId = proxy->getSessionID();
        if (sessionId.isEmpty()) {
            return CommStatus::kFailure;
        }
        QList<std::shared_ptr<ResolvInfo>> onThisProxy;
        QStringList addresses;
        for (const auto& destination : std::as_const(added)) {
            if (destination->proxyAddress() == url) {
                onThisProxy.append(destination);
                addresses.append(destination->tavurlStr());
            }
        }
        // The list also holds proxies from earlier calls; those without a new destination in this
        // call get no request.
        if (onThisProxy.isEmpty()) {
            continue;
        }
        // A known connection id decides both the operation and the second parameter: with one, the
        // addresses join that relay connection; without one, a connection is opened for the source
        // id.
        const bool opened = proxyConnIDs_.contains(url);
        auto reply = send(*proxy, opened ? kAddReceiver : kOpenConnection, &sessionId,
                          [&](NetworkMessageXml& message, const QString& id) {
                              message.addPayload(id, latin(kSessionIdKey));
                              if (opened) {
                                  message.addPayload(proxyConnIDs_.value(url), latin(kConnectionIdKey));
                              } else {
                                  message.addPayload(sourceID_, latin(kSourceIdKey));
                              }
                              for (const QString& address : std::as_const(addresses)) {
                                  message.addPayload(address);
                              }
                          });
        // A failure alone is no reason to reopen. The relay connection must also belong to another
        // session than the one now in use, which is the case after send renewed the id or another
        // user of the shared connection did.
        if (!reply && opened && relaySessions_.value(url) != sessionId) {
            // The connection was the session's before: opened again with every destination.
            relayDestinations_[url] += addresses;
            if (reopenRelay(*proxy, url, &sessionId)) {
                result = CommStatus::kSuccess;
                continue;
            }
            // The addresses were recorded ahead of time so that reopening would include them. As
            // it failed they are taken out again, and the missing reply below removes the
            // destinations from the connection too.
            for (const QString& address : std::as_const(addresses)) {
                relayDestinations_[url].removeOne(address);
            }
        }
        const bool answered = reply && reply->getParameterCount() > 0;
        const int status = answered ? firstAsInt(*reply) : CommStatus::kFailure;
        // With no usable reply the status is kFailure, which must stay below zero: this test is
        // what keeps the code below from reading a null reply. Of the proxy's own answers, "-3" is
        // refused, while "12" passes and is kept as the connection id.
        if (status < 0) {
            // Left out again, so that a later addition tries them once more.
            for (const auto& destination : std::as_const(onThisProxy)) {
                connection->removeDestination(destination);
            }
            continue;
        }
        if (!opened) {
            proxyConnIDs_.insert(url, reply->getPayloadWithIndex(0).value_or(QString()));
            relaySessions_.insert(url, sessionId);
        }
        // Recorded after acceptance, so that a later reopening names exactly the addresses this
        // proxy took.
        relayDestinations_[url] += addresses;
        // Only a relay the proxy accepted counts: its own negative status is a refusal.
        result = CommStatus::kSuccess;
    }
    return result;
}

// The unicast and synchronous operations ignore their arguments and report failure, or an empty
// reply, at once, whatever the manager's state.
int ProxyManager::addUnicastReceiver(const std::shared_ptr<ResolvInfo>&, const std::shared_ptr<TavConnection>&,
                                     const std::shared_ptr<CommunicationOptions>&) {
    return CommStatus::kFailure;
}

int ProxyManager::addUnicastReceivers(const QList<std::shared_ptr<ResolvInfo>>&, const std::shared_ptr<TavConnection>&,
                                      const std::shared_ptr<CommunicationOptions>&) {
    return CommStatus::kFailure;
}

QByteArray ProxyManager::sendSyncRequest(const QByteArray&) {
    return QByteArray();
}

int ProxyManager::sendSyncResponse(const QByteArray&, int) {
    return CommStatus::kFailure;
}

// Posts the data once to every proxy with an open relay connection. One acceptance is enough for
// success: with two proxies of which one fails, the result is still kSuccess.
int ProxyManager::sendData(const QByteArray& data) {
    std::lock_guard lock(mutex_);
    if (!isSenderStarted_ && !isReceiverStarted_) {
        return CommStatus::kFailure;
    }
    int result = CommStatus::kFailure;
    for (const QString& url : std::as_const(proxyURLs_)) {
        const std::shared_ptr<ProxyConnection> proxy = proxyConns_.value(url);
        // A proxy whose relay connection was never opened has nothing to relay with.
        if (!proxy || !proxyConnIDs_.contains(url)) {
            continue;
        }
        QString sessionId = proxy->getSessionID();
        if (sessionId.isEmpty()) {
            return CommStatus::kFailure;
        }
        // Reads the connection id from the map when it runs, not when it is made. The second send
        // below depends on this, because reopenRelay has put a new id there by then.
        const Fill fill = [&](NetworkMessageXml& message, const QString& id) {
            message.addPayload(id, latin(kSessionIdKey));
            message.addPayload(proxyConnIDs_.value(url), latin(kConnectionIdKey));
            // The encoded message goes as a text, kept as its UTF-8 bytes.
            message.addPayloadUtf8(data, latin(kContentKey));
        };
        auto reply = send(*proxy, kSendData, &sessionId, fill);
        // One repeat at most, and only after the relay connection was opened again under the new
        // session; a failure under the session it was opened with is final for this proxy.
        if (!reply && relaySessions_.value(url) != sessionId && reopenRelay(*proxy, url, &sessionId)) {
            reply = send(*proxy, kSendData, &sessionId, fill);
        }
        if (reply) {
            result = CommStatus::kSuccess;
        }
    }
    log_->debugMessage(QStringLiteral("Send data response=%1").arg(result), kFunctionSend);
    return result;
}

int ProxyManager::stopSender() {
    std::lock_guard lock(mutex_);
    // Clears the flag and tests it in one step, so a second stop finds it false and fails without
    // sending anything.
    if (!isSenderStarted_.exchange(false)) {
        return CommStatus::kFailure;
    }
    int result = CommStatus::kSuccess;
    for (const QString& url : std::as_const(proxyURLs_)) {
        const std::shared_ptr<ProxyConnection> proxy = proxyConns_.value(url);
        if (!proxy || !proxyConnIDs_.contains(url)) {
            continue;
        }
        QString sessionId = askSessionID(url);
        if (sessionId.isEmpty()) {
            return CommStatus::kFailure;
        }
        const QString connectionId = proxyConnIDs_.value(url);
        log_->debugMessage(QStringLiteral("Trying to close connection %1").arg(connectionId), kFunctionStopSender);
        // Stands when the proxy gives no usable reply, so that silence is told apart from a status
        // the proxy sent.
        int status = CommStatus::kNoStopAnswer;
        if (const auto reply = send(*proxy, kCloseConnection, &sessionId, [&](NetworkMessageXml& message, const QString& id) {
                message.addPayload(id, latin(kSessionIdKey));
                message.addPayload(connectionId, latin(kConnectionIdKey));
                log_->debugMessage(
                    QStringLiteral("Preparing to send data %1").arg(describeWithout(message, id)), kFunctionStopSender);
            })) {
            status = firstAsInt(*reply);
            log_->debugMessage(QStringLiteral("Message response %1").arg(reply->description()), kFunctionStopSender);
        }
        // The lowest status wins, so one failing proxy is not covered up by the next: after
        // answers of -4 and 3, the result is -4.
        result = std::min(result, status);
    }
    return result;
}

// Starts the receiver at the proxy first and registers for the poll second, since the registration
// needs the receiver key from the reply. A status other than success is handed back as the proxy
// gave it.
int ProxyManager::startReceiverForConnection(const std::shared_ptr<TavConnection>& connection,
                                             const std::shared_ptr<CommunicationOptions>& options,
                                             const std::shared_ptr<MessageCallback>& callback) {
    std::lock_guard lock(mutex_);
    if (isSenderStarted_ || isReceiverStarted_) {
        return CommStatus::kFailure;
    }
    if (!connection || !callback) {
        return CommStatus::kBadArgument;
    }
    {
        // Delivery threads read the listener without mutex_, hence its own lock. It is held
        // weakly, so the caller must keep the callback alive for as long as it wants messages.
        std::lock_guard listener(listenerMutex_);
        receiverListener_ = callback;
    }
    sourceID_ = connection->sourceID() ? connection->sourceID()->description() : QString();
    connOptions_ = options ? options : std::make_shared<CommunicationOptions>();
    recvProxyURL_ = connection->resolvInfo() ? connection->resolvInfo()->proxyAddress() : QString();
    // The proxy address says where to poll and the source id is the address messages are matched
    // against, so neither can be missing.
    if (recvProxyURL_.isEmpty() || sourceID_.isEmpty()) {
        return CommStatus::kFailure;
    }
    proxyConn_ = ProxyConnection::instance(recvProxyURL_);
    QString sessionId = proxyConn_->getSessionID();
    if (sessionId.isEmpty()) {
        return CommStatus::kFailure;
    }
    log_->debugMessage(QStringLiteral("Session id for the proxy obtained"), kFunctionStartReceiver);
    const auto reply = send(*proxyConn_, kStartReceiverMux, &sessionId, [this](NetworkMessageXml& message, const QString& id) {
        fillStartReceiver(message, id);
    });
    bool readable = false;
    // An unreadable text also converts to 0, so the flag is what keeps it from passing as a
    // status.
    const int status = reply ? reply->getPayloadWithIndex(0).value_or(QString()).toInt(&readable) : 0;
    if (!reply || !readable) {
        return CommStatus::kFailure;
    }
    if (status != CommStatus::kSuccess) {
        return status;
    }
    proxyRecvKey_ = reply->getPayloadWithIndex(1).value_or(QString());
    // Needs the manager to be owned by a shared pointer, which create provides.
    auto self = std::static_pointer_cast<ProxyManager>(shared_from_this());
    // Started before the registration: the poll it starts may deliver what the proxy held for the
    // address at once, on a delivery thread, before the registration returns.
    isReceiverStarted_ = true;
    // The connection keeps the restart function along with the registration. A strong pointer in
    // it would keep the manager alive until that registration went.
    const std::weak_ptr<ProxyManager> weak = self;
    const ProxyConnection::Restart restart = [weak](ProxyConnection& connection, const QString& session) {
        const std::shared_ptr<ProxyManager> manager = weak.lock();
        return manager ? manager->restartReceiverUnder(connection, session) : QString();
    };
    if (!proxyConn_->addReceiverCallbackTo(sourceID_, self, proxyRecvKey_, restart)) {
        // Not started: undone here and at the proxy, so that a retry starts afresh.
        isReceiverStarted_ = false;
        // Harmless when the registration was never made, and done before the proxy is told to
        // stop, so that nothing more is delivered here for this address.
        proxyConn_->removeReceiver(sourceID_);
        sendStopReceiver(askSessionID(recvProxyURL_));
        return CommStatus::kFailure;
    }
    return CommStatus::kSuccess;
}

void ProxyManager::fillStartReceiver(NetworkMessageXml& message, const QString& sessionId) const {
    message.addPayload(sessionId, latin(kSessionIdKey));
    message.addPayload(sourceID_, latin(kSourceIdKey));
    message.addPayload(flag(connOptions_->isAuthenticated()), latin(kAuthenticatedKey));
    message.addPayload(flag(connOptions_->keepMessages()), latin(kKeepMessagesKey));
    message.addPayload(flag(connOptions_->forceNewTunnel()), latin(kForceNewTunnelKey));
    log_->debugMessage(
        QStringLiteral("Preparing to send start receiver data %1").arg(describeWithout(message, sessionId)),
        kFunctionStartReceiver);
}

// Called by the connection on its poll thread after a new login. It takes mutex_, which
// startReceiverForConnection holds while calling into the connection, so the connection must hold
// none of its own locks when it calls here, or the two threads could block each other.
QString ProxyManager::restartReceiverUnder(ProxyConnection& connection, const QString& sessionId) {
    std::lock_guard lock(mutex_);
    // The manager may have been stopped, or started at another proxy, since the restart function
    // was handed over; an old connection must not change the present key.
    if (!isReceiverStarted_ || proxyConn_.get() != &connection) {
        return {};
    }
    auto message = request(kStartReceiverMux);
    fillStartReceiver(*message, sessionId);
    auto reply = std::make_shared<NetworkMessageXml>();
    bool readable = false;
    // Sent plainly instead of through send, since the session is the one just obtained: a refusal
    // ends in a null text, not in another renewal. The conversion must come before the readable
    // test, as it is what sets the flag.
    if (!connection.sendRequest(message, reply) || reply->msgType() == QLatin1String(kMsgTypeException) ||
        reply->getPayloadWithIndex(0).value_or(QString()).toInt(&readable) != CommStatus::kSuccess || !readable) {
        return {};
    }
    // Replaced here as well as returned, because sendStopReceiver names the receiver by this key.
    proxyRecvKey_ = reply->getPayloadWithIndex(1).value_or(QString());
    return proxyRecvKey_;
}

// Tells the proxy to end the receiver. An empty session id fails without a request, so callers may
// pass on the result of a failed login unchecked. The source id and receiver key must still be
// those of the start.
int ProxyManager::sendStopReceiver(const QString& sessionId) {
    if (sessionId.isEmpty()) {
        return CommStatus::kFailure;
    }
    QString session = sessionId;
    // This one request carries the session id under the connection id's key.
    const auto reply = send(*proxyConn_, kStopReceiverMux, &session, [this](NetworkMessageXml& message, const QString& id) {
        message.addPayload(id, latin(kConnectionIdKey));
        message.addPayload(sourceID_, latin(kSourceIdKey));
        message.addPayload(proxyRecvKey_, latin(kReceiverKeyKey));
    });
    if (!reply) {
        return CommStatus::kNoStopAnswer;
    }
    log_->debugMessage(QStringLiteral("REPLY to stopReceiver: %1").arg(reply->description()), kFunctionStopReceiver);
    return firstAsInt(*reply);
}

int ProxyManager::stopReceiver() {
    std::lock_guard lock(mutex_);
    log_->debugMessage(QStringLiteral("receiver is stopping"), kFunctionStopReceiver);
    if (isSenderStarted_) {
        log_->errorMessage(QStringLiteral("Proxy is a sender manager"), kFunctionStopReceiver);
        return CommStatus::kFailure;
    }
    // Cleared before any request, so messages arriving while the proxy is being told are dropped.
    // Stopping a receiver that is not running succeeds, unlike stopSender, which fails in that
    // case.
    if (!isReceiverStarted_.exchange(false)) {
        return CommStatus::kSuccess;
    }
    const QString sessionId = askSessionID(recvProxyURL_);
    if (sessionId.isEmpty()) {
        log_->errorMessage(QStringLiteral("Unable to login on the proxy"), kFunctionStopReceiver);
        return CommStatus::kFailure;
    }
    const int status = sendStopReceiver(sessionId);
    // The poll goes on until the proxy ends a reply.
    proxyConn_->removeReceiver(sourceID_);
    return status;
}

int ProxyManager::terminate() {
    // With neither role started this ends in stopSender, and so in kFailure.
    return isReceiverStarted_ ? stopReceiver() : stopSender();
}

// Runs on a delivery thread and takes no mutex_, so messages flow even while a start or stop waits
// for the proxy. It returns true in every case: false is what this class itself reads as a
// callback that is gone, and a lost listener is logged instead.
bool ProxyManager::receivedMessage(const std::shared_ptr<MessageCallbackData>& data) {
    if (!isReceiverStarted_) {
        return true;
    }
    const std::shared_ptr<MessageCallback> listener = endpoint();
    if (!listener || !listener->receivedMessage(data)) {
        log_->errorMessage(latin(kCallbackGone), kFunctionReceived);
    }
    return true;
}

bool ProxyManager::newStatus(std::optional<int> status) {
    if (!isReceiverStarted_) {
        return true;
    }
    const std::shared_ptr<MessageCallback> listener = endpoint();
    // The listener is given this manager as the source of the status, not the shared
    // ProxyConnection behind it.
    if (!listener || !listener->newStatus(status, shared_from_this())) {
        log_->errorMessage(latin(kCallbackGone), kFunctionStatus);
    }
    return true;
}

} // namespace tavmesh
