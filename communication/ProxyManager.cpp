#include "communication/ProxyManager.h"

#include "communication/CommStatus.h"
#include "communication/ProxyConnection.h"
#include "communication/TavConnection.h"
#include "core/NetworkMessageXml.h"
#include "core/Tavmesh.h"

namespace tavmesh {

namespace {

constexpr const char* kFunctionAdd = "-[ProxyManager addMulticastReceivers:to:andOption:]";
constexpr const char* kFunctionSend = "-[ProxyManager sendData:]";
constexpr const char* kFunctionStopSender = "-[ProxyManager stopSender]";
constexpr const char* kFunctionStartReceiver = "-[ProxyManager startReceiverForConnection:withOptions:andCallback:]";
constexpr const char* kFunctionStopReceiver = "-[ProxyManager stopReceiver]";
constexpr const char* kFunctionReceived = "-[ProxyManager receivedMessage:]";
constexpr const char* kFunctionStatus = "-[ProxyManager newStatus:]";
constexpr const char* kCallbackGone = "A receiver callback is no more available";
constexpr const char* kHiddenSession = "(session id hidden)";

QString latin(const char* text) {
    return QString::fromLatin1(text);
}

QString flag(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// The first parameter as a decimal integer; 0 when it is not one.
int firstAsInt(const NetworkMessage& reply) {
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

std::shared_ptr<NetworkMessageXml> ProxyManager::send(ProxyConnection& connection,
                                                      const std::shared_ptr<NetworkMessageXml>& request) {
    auto reply = std::make_shared<NetworkMessageXml>();
    if (!connection.sendRequest(request, reply) || reply->msgType() == QLatin1String(kMsgTypeException)) {
        return nullptr;
    }
    return reply;
}

QString ProxyManager::askSessionID(const QString& proxyURL) {
    const std::shared_ptr<AuthenticationManagerBase> manager = Tavmesh::instance()->authenticationManager();
    return manager ? manager->getSessionIDForService(proxyURL) : QString();
}

QString ProxyManager::describeWithout(const NetworkMessageXml& message, const QString& sessionId) const {
    QString text = message.description();
    if (!sessionId.isEmpty()) {
        text.replace(sessionId, latin(kHiddenSession));
    }
    return text;
}

std::shared_ptr<MessageCallback> ProxyManager::endpoint() const {
    std::lock_guard lock(listenerMutex_);
    return receiverListener_.lock();
}

int ProxyManager::startSenderForConnection(const std::shared_ptr<TavConnection>& connection,
                                           const QList<std::shared_ptr<ResolvInfo>>& destinations,
                                           const std::shared_ptr<CommunicationOptions>& options) {
    std::lock_guard lock(mutex_);
    if (isSenderStarted_ || isReceiverStarted_) {
        return CommStatus::kFailure;
    }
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
        if (!destination || connection->getDestination(destination->tavurlStr())) {
            continue;
        }
        connection->addDestination(destination);
        added.append(destination);
        if (!proxyURLs_.contains(destination->proxyAddress())) {
            proxyURLs_.append(destination->proxyAddress());
        }
    }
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
        const QString sessionId = proxy->getSessionID();
        if (sessionId.isEmpty()) {
            return CommStatus::kFailure;
        }
        const bool opened = proxyConnIDs_.contains(url);
        auto message = request(opened ? kAddReceiver : kOpenConnection);
        message->addPayload(sessionId, latin(kSessionIdKey));
        if (opened) {
            message->addPayload(proxyConnIDs_.value(url), latin(kConnectionIdKey));
        } else {
            message->addPayload(sourceID_, latin(kSourceIdKey));
        }
        QList<std::shared_ptr<ResolvInfo>> onThisProxy;
        for (const auto& destination : std::as_const(added)) {
            if (destination->proxyAddress() == url) {
                message->addPayload(destination->tavurlStr());
                onThisProxy.append(destination);
            }
        }
        if (onThisProxy.isEmpty()) {
            continue;
        }
        const auto reply = send(*proxy, message);
        const bool answered = reply && reply->getParameterCount() > 0;
        const int status = answered ? firstAsInt(*reply) : CommStatus::kFailure;
        if (status < 0) {
            // Left out again, so that a later addition tries them once more.
            for (const auto& destination : std::as_const(onThisProxy)) {
                connection->removeDestination(destination);
            }
            continue;
        }
        if (!opened) {
            proxyConnIDs_.insert(url, reply->getPayloadWithIndex(0).value_or(QString()));
        }
        // Only a relay the proxy accepted counts: its own negative status is a refusal.
        result = CommStatus::kSuccess;
    }
    return result;
}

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
        const QString sessionId = proxy->getSessionID();
        if (sessionId.isEmpty()) {
            return CommStatus::kFailure;
        }
        auto message = request(kSendData);
        message->addPayload(sessionId, latin(kSessionIdKey));
        message->addPayload(proxyConnIDs_.value(url), latin(kConnectionIdKey));
        // The encoded message goes as a text, kept as its UTF-8 bytes.
        message->addPayloadUtf8(data, latin(kContentKey));
        if (send(*proxy, message)) {
            result = CommStatus::kSuccess;
        }
    }
    log_->debugMessage(QStringLiteral("Send data response=%1").arg(result), kFunctionSend);
    return result;
}

int ProxyManager::stopSender() {
    std::lock_guard lock(mutex_);
    if (!isSenderStarted_.exchange(false)) {
        return CommStatus::kFailure;
    }
    int result = CommStatus::kSuccess;
    for (const QString& url : std::as_const(proxyURLs_)) {
        const std::shared_ptr<ProxyConnection> proxy = proxyConns_.value(url);
        if (!proxy || !proxyConnIDs_.contains(url)) {
            continue;
        }
        const QString sessionId = askSessionID(url);
        if (sessionId.isEmpty()) {
            return CommStatus::kFailure;
        }
        const QString connectionId = proxyConnIDs_.value(url);
        log_->debugMessage(QStringLiteral("Trying to close connection %1").arg(connectionId), kFunctionStopSender);
        auto message = request(kCloseConnection);
        message->addPayload(sessionId, latin(kSessionIdKey));
        message->addPayload(connectionId, latin(kConnectionIdKey));
        log_->debugMessage(QStringLiteral("Preparing to send data %1").arg(describeWithout(*message, sessionId)),
                           kFunctionStopSender);
        int status = CommStatus::kNoStopAnswer;
        if (const auto reply = send(*proxy, message)) {
            status = firstAsInt(*reply);
            log_->debugMessage(QStringLiteral("Message response %1").arg(reply->description()), kFunctionStopSender);
        }
        result = std::min(result, status);
    }
    return result;
}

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
        std::lock_guard listener(listenerMutex_);
        receiverListener_ = callback;
    }
    sourceID_ = connection->sourceID() ? connection->sourceID()->description() : QString();
    connOptions_ = options ? options : std::make_shared<CommunicationOptions>();
    recvProxyURL_ = connection->resolvInfo() ? connection->resolvInfo()->proxyAddress() : QString();
    if (recvProxyURL_.isEmpty() || sourceID_.isEmpty()) {
        return CommStatus::kFailure;
    }
    proxyConn_ = ProxyConnection::instance(recvProxyURL_);
    const QString sessionId = proxyConn_->getSessionID();
    if (sessionId.isEmpty()) {
        return CommStatus::kFailure;
    }
    log_->debugMessage(QStringLiteral("Session id for the proxy obtained"), kFunctionStartReceiver);
    auto message = request(kStartReceiverMux);
    message->addPayload(sessionId, latin(kSessionIdKey));
    message->addPayload(sourceID_, latin(kSourceIdKey));
    message->addPayload(flag(connOptions_->isAuthenticated()), latin(kAuthenticatedKey));
    message->addPayload(flag(connOptions_->keepMessages()), latin(kKeepMessagesKey));
    message->addPayload(flag(connOptions_->forceNewTunnel()), latin(kForceNewTunnelKey));
    log_->debugMessage(
        QStringLiteral("Preparing to send start receiver data %1").arg(describeWithout(*message, sessionId)),
        kFunctionStartReceiver);
    const auto reply = send(*proxyConn_, message);
    bool readable = false;
    const int status = reply ? reply->getPayloadWithIndex(0).value_or(QString()).toInt(&readable) : 0;
    if (!reply || !readable) {
        return CommStatus::kFailure;
    }
    if (status != CommStatus::kSuccess) {
        return status;
    }
    proxyRecvKey_ = reply->getPayloadWithIndex(1).value_or(QString());
    auto self = std::static_pointer_cast<ProxyManager>(shared_from_this());
    // Started before the registration: the poll it starts may deliver what the proxy held for the
    // address at once, on a delivery thread, before the registration returns.
    isReceiverStarted_ = true;
    if (!proxyConn_->addReceiverCallbackTo(sourceID_, self, proxyRecvKey_)) {
        // Not started: undone here and at the proxy, so that a retry starts afresh.
        isReceiverStarted_ = false;
        proxyConn_->removeReceiver(sourceID_);
        sendStopReceiver(askSessionID(recvProxyURL_));
        return CommStatus::kFailure;
    }
    return CommStatus::kSuccess;
}

int ProxyManager::sendStopReceiver(const QString& sessionId) {
    if (sessionId.isEmpty()) {
        return CommStatus::kFailure;
    }
    auto message = request(kStopReceiverMux);
    // This one request carries the session id under the connection id's key.
    message->addPayload(sessionId, latin(kConnectionIdKey));
    message->addPayload(sourceID_, latin(kSourceIdKey));
    message->addPayload(proxyRecvKey_, latin(kReceiverKeyKey));
    const auto reply = send(*proxyConn_, message);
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
    return isReceiverStarted_ ? stopReceiver() : stopSender();
}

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
    if (!listener || !listener->newStatus(status, shared_from_this())) {
        log_->errorMessage(latin(kCallbackGone), kFunctionStatus);
    }
    return true;
}

} // namespace tavmesh
