/*
 * Posts one message to a servlet URL and blocks the calling thread, its run loop still turning,
 * until the reply ends, fails or runs out of time. Each request gets a numbered slot holding its
 * reply bytes and a state, plus an entry that ties the slot to its connection. The connection's
 * callbacks find the slot through that entry, fill it and move the state out of pending, which
 * ends the wait. Slots and connections have a mutex each, and the two are taken one after the
 * other, never nested. A slot leaves pending once, so the first outcome stands.
 */
#include "core/ServletConnection.h"

#include "core/ServerTrustCheck.h"
#include "platform/runloop/RunLoop.h"

namespace tavmesh {

namespace {

constexpr auto kSendFunction = "-[ServletConnection sendRequest:toServletURL:andDecodeResponseOn:]";
constexpr auto kChallengeFunction = "-[ServletConnection connection:didReceiveAuthenticationChallenge:]";
constexpr auto kFinishFunction = "-[ServletConnection connectionDidFinishLoading:]";
constexpr auto kDataFunction = "-[ServletConnection connection:didReceiveData:]";
constexpr auto kWaitFunction = "-[ServletConnection wait:]";

constexpr auto kNoRunLoopLine = "No run loop on this thread to wait for the reply on: request failed";
constexpr auto kReplyTooLongLine = "Reply longer than %1 bytes: request failed";
constexpr auto kReceivedLine = "Received message %1";

// A function-local static is set up on first use, so the counter also works for callers that run
// during static initialisation.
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

// fetch_add returns the value before the increment, so the first id is REQID_0 and the next
// REQID_1, and threads asking at once get different numbers.
QString ServletConnection::getNewMsgID() {
    return QString::fromLatin1(kRequestIdFormat).arg(requestIdCounter().fetch_add(1));
}

std::chrono::milliseconds ServletConnection::requestTimeout() {
    return std::chrono::milliseconds(timeoutMs().load());
}

// Applies to waits that begin afterwards; a request already waiting has computed its deadline and
// keeps it.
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

// Runs one request from start to clean-up. The reply is written only when true is returned; on
// failure the caller's buffer is left as it was.
bool ServletConnection::postAndWait(const QByteArray& body, const QString& servletURL,
                                    const QString& requestId, QByteArray* reply) {
    // Nothing would ever deliver the reply: do not start a connection that nobody serves.
    if (!callerCanWait()) {
        return false;
    }
    platform::UrlRequest httpRequest;
    httpRequest.url = servletURL;
    httpRequest.method = platform::UrlRequest::Method::Post;
    httpRequest.body = body;
    std::shared_ptr<NSURLConnectionTag> connection =
        NSURLConnectionTag::create(httpRequest, requestId, this, false);
    // No slot exists yet at this point, so returning needs no clean-up.
    if (!connection) {
        log()->debugMessage(QStringLiteral("Error sending the message"), kSendFunction);
        return false;
    }
    const SlotKey key = nextSlotKey_.fetch_add(1);
    // The slot and the connection's entry must both exist before start, because a callback that
    // finds neither is ignored and its bytes are lost.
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
    // Done on every outcome: after a timeout the connection is still running and must stop before
    // its slot is removed.
    connection->cancel();
    bool finished = false;
    {
        // State and bytes are read under one lock so that they belong together. slotState locks
        // the same mutex again, which works because it is recursive. A slot still pending after
        // the deadline counts as not finished.
        std::lock_guard lock(receivedDataMutex_);
        finished = slotState(key) == kStateFinished;
        if (finished) {
            *reply = _receivedData[key];
        }
    }
    removeSlotForKey(key);
    return finished;
}

bool ServletConnection::callerCanWait() const {
    const auto loop = platform::RunLoop::current();
    if (loop != nullptr && loop->servesEvents()) {
        return true;
    }
    log()->errorMessage(QString::fromLatin1(kNoRunLoopLine), kWaitFunction);
    return false;
}

void ServletConnection::wait(SlotKey key) {
    // postAndWait has checked this already, but subclasses can call wait directly.
    if (!callerCanWait()) {
        std::lock_guard lock(receivedDataMutex_);
        failSlotLocked(key);
        return;
    }
    const auto deadline = platform::RunLoop::Clock::now() + requestTimeout();
    // The deadline is a fixed point in time, so data that keeps trickling in does not extend the
    // wait.
    platform::RunLoop::current()->runUntil([this, key] { return slotState(key) != kStatePending; }, deadline);
}

// The caller holds receivedDataMutex_. Only a pending slot changes, so a reply that has already
// finished survives a late error or a stopPushConnections.
void ServletConnection::failSlotLocked(SlotKey key) {
    auto flag = _receivedFlags.find(key);
    if (flag == _receivedFlags.end() || flag->second != kStatePending) {
        return;
    }
    flag->second = kStateFailed;
    if (auto data = _receivedData.find(key); data != _receivedData.end()) {
        data->second = QByteArray();
    }
}

void ServletConnection::createSlotForKey(SlotKey key) {
    std::lock_guard lock(receivedDataMutex_);
    _receivedData[key] = QByteArray();
    _receivedFlags[key] = kStatePending;
}

// Call this once the wait is over. Callbacks that still arrive for the connection then find no key
// and do nothing.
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
    // A wait on a key without a slot therefore lasts until the deadline.
    return it == _receivedFlags.end() ? kStatePending : it->second;
}

int ServletConnection::slotCount() const {
    std::lock_guard lock(receivedDataMutex_);
    // The larger of the two sizes is taken so that an entry left behind in either map shows up.
    return static_cast<int>(std::max(_receivedData.size(), _receivedFlags.size()));
}

int ServletConnection::activeConnectionCount() const {
    std::lock_guard lock(activeConnectionsMutex_);
    return static_cast<int>(_activeConnections.size());
}

bool ServletConnection::keyOf(const platform::UrlConnection& connection, SlotKey* key) const {
    std::lock_guard lock(activeConnectionsMutex_);
    for (const auto& [slotKey, active] : _activeConnections) {
        // Connections are matched by object address, not by request id, since two requests may
        // carry the same id.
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
        // Emptying the map under the lock makes later callbacks find no key, and lets the cancels
        // below run with no lock held. The local map keeps the connections alive meanwhile.
        connections.swap(_activeConnections);
    }
    {
        // Their requests fail now, without sitting out the deadline.
        std::lock_guard lock(receivedDataMutex_);
        // The slots must fail before the loops are woken, or a waiting thread would check its
        // state, find it pending and go back to waiting.
        for (const auto& entry : connections) {
            failSlotLocked(entry.first);
        }
    }
    for (auto& [key, connection] : connections) {
        connection->cancel();
        // The waiting thread sees the failure at once rather than at the end of its slice.
        if (const auto loop = connection->runLoop()) {
            loop->wakeUp();
        }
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
    // A new response starts the body afresh, so bytes collected before it do not end up in front
    // of the reply.
    updateReceivedData(connection, [](QByteArray& received) {
        received.clear();
        return true;
    });
}

void ServletConnection::connectionDidReceiveData(platform::UrlConnection& connection,
                                                 const QByteArray& data) {
    const bool kept = updateReceivedData(connection, [&data](QByteArray& received) {
        // Comparing with the room left avoids adding two sizes that could overflow. With 67108864
        // as the limit and 67108000 bytes held, 864 remain: a chunk of 864 is kept and one of 865
        // fails the request.
        if (data.size() > kMaxReplyBytes - received.size()) {
            return false;
        }
        received.append(data);
        return true;
    });
    if (!kept) {
        log()->errorMessage(QString::fromLatin1(kReplyTooLongLine).arg(kMaxReplyBytes), kDataFunction);
    }
}

// False means only that this update was refused and the slot has just failed. Bytes for a missing
// or settled slot are dropped and answer true, so the caller logs an overlong reply once, not for
// each later chunk.
bool ServletConnection::updateReceivedData(const platform::UrlConnection& connection,
                                           const std::function<bool(QByteArray&)>& update) {
    SlotKey key = 0;
    if (!keyOf(connection, &key)) {
        return true;
    }
    std::lock_guard lock(receivedDataMutex_);
    auto it = _receivedData.find(key);
    // The order matters: update is evaluated last, so it runs only on a slot that exists and is
    // pending.
    if (it == _receivedData.end() || slotState(key) != kStatePending || update(it->second)) {
        return true;
    }
    failSlotLocked(key);
    return false;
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
        // A reply that was refused on the way stays failed.
        if (flag == _receivedFlags.end() || flag->second != kStatePending) {
            return;
        }
        // From here the waiting thread may take the reply, so the bytes must be complete before
        // the state changes.
        flag->second = kStateFinished;
        received = _receivedData[key].size();
    }
    // The size was copied under the lock, so logging happens without holding it, and the text is
    // built only when debug output is on.
    if (log()->isEnabled(TavLogger::kLevelDebug)) {
        log()->debugMessage(QString::fromLatin1(kReceivedLine).arg(received), kFinishFunction);
    }
}

// The error text is not passed on; the waiting request simply ends as failed and its sender gets
// false.
void ServletConnection::connectionDidFailWithError(platform::UrlConnection& connection,
                                                   const QString& error) {
    (void)error;
    SlotKey key = 0;
    if (!keyOf(connection, &key)) {
        return;
    }
    std::lock_guard lock(receivedDataMutex_);
    failSlotLocked(key);
}

} // namespace tavmesh
