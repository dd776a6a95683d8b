#include "core/ServletConnection.h"

#include "core/ServerTrustCheck.h"
#include "platform/runloop/RunLoop.h"

namespace tavmesh {

namespace {

constexpr auto kSendFunction = "-[ServletConnection sendRequest:toServletURL:andDecodeResponseOn:]";
constexpr auto kChallengeFunction = "-[ServletConnection connection:didReceiveAuthenticationChallenge:]";
constexpr auto kFinishFunction = "-[ServletConnection connectionDidFinishLoading:]";

std::atomic<int>& requestIdCounter() {
    static std::atomic<int> counter{0};
    return counter;
}

std::atomic<qint64>& timeoutMs() {
    static std::atomic<qint64> value{ServletConnection::kRequestTimeout.count()};
    return value;
}

} // namespace

ServletConnection::ServletConnection(const QString& servletURL, const QString& className)
    : LoggableObject(className), _servletURL(servletURL) {}

ServletConnection::~ServletConnection() {
    // The connections call back into this object: none may outlive it.
    stopPushConnections();
}

QString ServletConnection::getNewMsgID() {
    return QString::fromLatin1(kRequestIdFormat).arg(requestIdCounter().fetch_add(1));
}

std::chrono::milliseconds ServletConnection::requestTimeout() {
    return std::chrono::milliseconds(timeoutMs().load());
}

void ServletConnection::setRequestTimeout(std::chrono::milliseconds timeout) {
    timeoutMs().store(timeout.count());
}

QString ServletConnection::servletURL() const {
    std::lock_guard lock(servletURLMutex_);
    return _servletURL;
}

void ServletConnection::setServletURL(const QString& servletURL) {
    std::lock_guard lock(servletURLMutex_);
    _servletURL = servletURL;
}

bool ServletConnection::postAndWait(const QByteArray& body, const QString& servletURL,
                                    const QString& requestId, QByteArray* reply) {
    platform::UrlRequest httpRequest;
    httpRequest.url = servletURL;
    httpRequest.method = platform::UrlRequest::Method::Post;
    httpRequest.body = body;
    std::shared_ptr<NSURLConnectionTag> connection =
        NSURLConnectionTag::create(httpRequest, requestId, this, false);
    if (!connection) {
        log()->debugMessage(QStringLiteral("Error sending the message"), kSendFunction);
        return false;
    }
    const SlotKey key = nextSlotKey_.fetch_add(1);
    createSlotForKey(key);
    {
        std::lock_guard lock(activeConnectionsMutex_);
        _activeConnections[key] = connection;
    }
    if (!connection->start()) {
        // Nothing will ever call back: do not sit out the deadline.
        std::lock_guard lock(receivedDataMutex_);
        _receivedFlags[key] = kStateFailed;
    }
    wait(key);
    connection->cancel();
    bool finished = false;
    {
        std::lock_guard lock(receivedDataMutex_);
        finished = slotState(key) == kStateFinished;
        if (finished) {
            *reply = _receivedData[key];
        }
    }
    removeSlotForKey(key);
    return finished;
}

void ServletConnection::wait(SlotKey key) {
    const auto deadline = platform::RunLoop::Clock::now() + requestTimeout();
    platform::RunLoop::current()->runUntil([this, key] { return slotState(key) != kStatePending; }, deadline);
}

void ServletConnection::createSlotForKey(SlotKey key) {
    std::lock_guard lock(receivedDataMutex_);
    _receivedData[key] = QByteArray();
    _receivedFlags[key] = kStatePending;
}

void ServletConnection::removeSlotForKey(SlotKey key) {
    {
        std::lock_guard lock(receivedDataMutex_);
        _receivedData.erase(key);
        _receivedFlags.erase(key);
    }
    std::lock_guard lock(activeConnectionsMutex_);
    _activeConnections.erase(key);
}

int ServletConnection::slotState(SlotKey key) const {
    std::lock_guard lock(receivedDataMutex_);
    auto it = _receivedFlags.find(key);
    return it == _receivedFlags.end() ? kStatePending : it->second;
}

int ServletConnection::slotCount() const {
    std::lock_guard lock(receivedDataMutex_);
    return static_cast<int>(std::max(_receivedData.size(), _receivedFlags.size()));
}

int ServletConnection::activeConnectionCount() const {
    std::lock_guard lock(activeConnectionsMutex_);
    return static_cast<int>(_activeConnections.size());
}

bool ServletConnection::keyOf(const platform::UrlConnection& connection, SlotKey* key) const {
    std::lock_guard lock(activeConnectionsMutex_);
    for (const auto& [slotKey, active] : _activeConnections) {
        if (active.get() == &connection) {
            *key = slotKey;
            return true;
        }
    }
    return false;
}

void ServletConnection::stopPushConnections() {
    std::map<SlotKey, std::shared_ptr<NSURLConnectionTag>> connections;
    {
        std::lock_guard lock(activeConnectionsMutex_);
        connections.swap(_activeConnections);
    }
    for (auto& [key, connection] : connections) {
        connection->cancel();
    }
}

bool ServletConnection::connectionCanAuthenticateAgainstProtectionSpace(
    platform::UrlConnection& connection, platform::AuthenticationMethod method) {
    (void)connection;
    return ServerTrustCheck::canAuthenticate(method);
}

void ServletConnection::connectionDidReceiveAuthenticationChallenge(
    platform::UrlConnection& connection, platform::AuthenticationChallenge& challenge) {
    (void)connection;
    ServerTrustCheck::answerChallenge(challenge, log(), kChallengeFunction);
}

void ServletConnection::connectionDidReceiveResponse(platform::UrlConnection& connection, int statusCode,
                                                     bool isHttp) {
    (void)statusCode;
    (void)isHttp;
    updateReceivedData(connection, [](QByteArray& received) { received.clear(); });
}

void ServletConnection::connectionDidReceiveData(platform::UrlConnection& connection,
                                                 const QByteArray& data) {
    updateReceivedData(connection, [&data](QByteArray& received) { received.append(data); });
}

void ServletConnection::updateReceivedData(const platform::UrlConnection& connection,
                                           const std::function<void(QByteArray&)>& update) {
    SlotKey key = 0;
    if (!keyOf(connection, &key)) {
        return;
    }
    std::lock_guard lock(receivedDataMutex_);
    auto it = _receivedData.find(key);
    if (it != _receivedData.end()) {
        update(it->second);
    }
}

void ServletConnection::connectionDidFinishLoading(platform::UrlConnection& connection) {
    SlotKey key = 0;
    if (!keyOf(connection, &key)) {
        return;
    }
    qsizetype received = 0;
    {
        std::lock_guard lock(receivedDataMutex_);
        auto flag = _receivedFlags.find(key);
        if (flag == _receivedFlags.end()) {
            return;
        }
        flag->second = kStateFinished;
        received = _receivedData[key].size();
    }
    log()->debugMessage(QStringLiteral("Received message %1").arg(received), kFinishFunction);
}

void ServletConnection::connectionDidFailWithError(platform::UrlConnection& connection,
                                                   const QString& error) {
    (void)error;
    SlotKey key = 0;
    if (!keyOf(connection, &key)) {
        return;
    }
    std::lock_guard lock(receivedDataMutex_);
    auto flag = _receivedFlags.find(key);
    if (flag != _receivedFlags.end()) {
        flag->second = kStateFailed;
    }
}

} // namespace tavmesh
