/*
 * Runs a long download as a chain of POST requests, each response cut into messages for one
 * callback. Data goes from the connection through receivedMessage() to the cutter and on to the
 * callback; the end of a response leads to a new post, a session renewal or the error status.
 * _isStarted says whether the download lives, and whoever clears it first, a stop or a failure,
 * does the clean-up. _isPolling says that a post is due: connectToProxy() needs it set and clears
 * it once the connection has started. Callbacks of a connection other than the current one are
 * dropped.
 */
#include "communication/StReceiver.h"

#include "communication/CommStatus.h"
#include "communication/MessageCallback.h"
#include "communication/MessageCallbackData.h"
#include "core/NetworkMessageBin.h"
#include "core/SessionRefusal.h"
#include "platform/net/UrlConnection.h"
#include "platform/runloop/RunLoop.h"

namespace tavmesh {

using platform::UrlConnection;
using platform::UrlRequest;

namespace {
constexpr const char* kReceivedFunction = "-[StReceiver receivedMessage:]";
}

std::shared_ptr<StReceiver> StReceiver::create() {
    return std::shared_ptr<StReceiver>(new StReceiver());
}

StReceiver::StReceiver() : ServletConnection(QString(), QStringLiteral("StReceiver")) {}

StReceiver::~StReceiver() = default;

void StReceiver::setSessionRenewal(SessionRenewal renewal) {
    std::lock_guard lock(mutex_);
    renewal_ = std::move(renewal);
}

void StReceiver::startReceive(const QString& proxyURL, const QByteArray& message,
                              const std::shared_ptr<MessageCallback>& callback) {
    {
        std::lock_guard lock(mutex_);
        _proxyURL = proxyURL;
        _msgData = message;
        callback_ = callback;
    }
    // Both flags must be set before connectToProxy(), which returns without posting when either is
    // false.
    _isPolling = true;
    _isStarted = true;
    connectToProxy();
}

void StReceiver::connectToProxy() {
    std::shared_ptr<UrlConnection> made;
    {
        std::lock_guard lock(mutex_);
        if (!_isStarted || !_isPolling) {
            return;
        }
        UrlRequest request;
        request.url = _proxyURL;
        request.method = UrlRequest::Method::Post;
        request.body = _msgData;
        request.serviceType = UrlRequest::ServiceType::Voice;
        request.keepAliveIdle = kKeepAliveIdle;
        request.keepAliveInterval = kKeepAliveInterval;
        // Owned by its connection: a download nobody else holds lives as long as it runs.
        made = UrlConnection::create(request, shared_from_this());
        // A re-post runs inside the old connection's finish callback, so the old connection is
        // kept for a stop to cancel and wait for as well.
        previous_ = std::exchange(connection_, made);
        // What was learnt from the last response must not leak into the next: the cutter would go
        // on ignoring data after an exception message, and the first bytes would not be examined
        // for a refusal.
        cutter_.reset();
        atResponseStart_ = true;
        refusal_ = false;
        refusalBody_.clear();
    }
    // Started with the lock released, since the connection's callbacks take it in isCurrent().
    if (made && made->start()) {
        _isPolling = false;
        return;
    }
    triggerErrorStatus();
}

void StReceiver::stopReceiveWithStatus(const QString& status) {
    (void)status;
    std::shared_ptr<UrlConnection> current;
    std::shared_ptr<UrlConnection> previous;
    {
        std::lock_guard lock(mutex_);
        // The exchange lets just one caller through, so a stop after a failure, or a second stop,
        // does nothing.
        if (!_isStarted.exchange(false)) {
            return;
        }
        _isPolling = false;
        // The reference is kept; a cancelled connection lets go of the receiver.
        current = connection_;
        previous = std::exchange(previous_, nullptr);
    }
    // Each cancel waits for a callback of its connection running now.
    if (previous) {
        previous->cancel();
    }
    if (current) {
        current->cancel();
    }
}

bool StReceiver::isReceiving() const {
    std::lock_guard lock(mutex_);
    return connection_ != nullptr && _isStarted;
}

std::shared_ptr<MessageCallback> StReceiver::callback() const {
    std::lock_guard lock(mutex_);
    return callback_;
}

std::shared_ptr<UrlConnection> StReceiver::connection() const {
    std::lock_guard lock(mutex_);
    return connection_;
}

// Compares addresses, so a late callback of a replaced connection is told apart from the current
// one; after a stop the answer is false even though connection_ is kept.
bool StReceiver::isCurrent(const UrlConnection& connection) const {
    std::lock_guard lock(mutex_);
    return _isStarted && connection_.get() == &connection;
}

void StReceiver::triggerErrorStatus() {
    std::shared_ptr<UrlConnection> connection;
    std::shared_ptr<MessageCallback> callback;
    {
        std::lock_guard lock(mutex_);
        // A stopped or failed download reports nothing more.
        if (!_isStarted.exchange(false)) {
            return;
        }
        // Moved out, so isReceiving() turns false and further callbacks of this connection no
        // longer count as current.
        connection = std::move(connection_);
        callback = callback_;
    }
    if (connection) {
        connection->cancel();
    }
    if (callback) {
        // The status goes to the main thread; the download's thread does not wait for it.
        platform::performOnMainThread([callback] { callback->newStatus(CommStatus::kStreamEnded); });
    }
}

void StReceiver::connectionDidReceiveResponse(UrlConnection& connection, int statusCode, bool isHttp) {
    // The division keeps the hundreds: 204 gives 2 and passes, 302 gives 3 and fails. A response
    // that is not HTTP fails whatever its code.
    if (isCurrent(connection) && (!isHttp || statusCode / 100 != 2)) {
        triggerErrorStatus();
    }
}

void StReceiver::connectionDidReceiveData(UrlConnection& connection, const QByteArray& data) {
    if (isCurrent(connection)) {
        receivedMessage(std::make_shared<MessageCallbackData>(data));
    }
}

void StReceiver::connectionDidFailWithError(UrlConnection& connection, const QString& error) {
    (void)error;
    if (isCurrent(connection)) {
        triggerErrorStatus();
    }
}

// A due post comes first: an exception message in this response has set _isPolling. Next comes a
// refused session, and any other end is a failure, even after a 2xx status.
void StReceiver::connectionDidFinishLoading(UrlConnection& connection) {
    if (!isCurrent(connection)) {
        return;
    }
    if (_isPolling) {
        connectToProxy();
    } else if (refusesSession()) {
        // Not inside this callback: a stop from another thread waits for it, and the renewal signs
        // in. Held meanwhile, as its connection held it.
        if (!platform::RunLoop::current()->post([self = shared_from_this()] { self->renewSession(); })) {
            triggerErrorStatus();
        }
    } else {
        triggerErrorStatus();
    }
}

// Needs a body that reads as a message, an owner that set a renewal, and a message that is a
// session refusal; if one is lacking, the end of the response fails the download.
bool StReceiver::refusesSession() const {
    if (!refusal_) {
        return false;
    }
    const std::shared_ptr<NetworkMessageBin> reply = NetworkMessageBin::create(refusalBody_);
    std::lock_guard lock(mutex_);
    return reply && renewal_ && SessionRefusal::isRefusal(*reply);
}

void StReceiver::renewSession() {
    SessionRenewal renewal;
    {
        std::lock_guard lock(mutex_);
        renewal = renewal_;
    }
    // Called on a copy with the lock released, because the renewal may take long and may call back
    // into the receiver. When a stop came first there is no request, and triggerErrorStatus() then
    // returns without telling the callback.
    const std::optional<QByteArray> request = _isStarted && renewal ? renewal() : std::nullopt;
    if (!request) {
        triggerErrorStatus();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        _msgData = *request;
    }
    // The earlier start cleared this flag, and without it connectToProxy() would not post. A stop
    // during the renewal is caught there by _isStarted.
    _isPolling = true;
    connectToProxy();
}

void StReceiver::receivedMessage(const std::shared_ptr<MessageCallbackData>& piece) {
    if (!_isStarted || !piece) {
        return;
    }
    // A frame's length begins with a zero byte; a binary message with its own first bytes.
    const QByteArray& bytes = piece->msgData();
    // Decided once per response, by its first piece that holds bytes; empty pieces leave the
    // question open.
    if (atResponseStart_ && !bytes.isEmpty()) {
        atResponseStart_ = false;
        refusal_ = bytes.size() >= 2 && bytes.at(0) == NetworkMessageBin::kMagic0 &&
                   bytes.at(1) == NetworkMessageBin::kMagic1;
    }
    if (refusal_) {
        // A refusal is one short message; anything longer is no refusal of ours.
        if (refusalBody_.size() + bytes.size() > kMaxRefusalBytes) {
            refusal_ = false;
            triggerErrorStatus();
            return;
        }
        refusalBody_ += bytes;
        return;
    }
    const std::shared_ptr<MessageCallback> target = callback();
    const StFrameCutter::Outcome outcome = cutter_.feed(piece->msgData(), [&](const QByteArray& message) {
        if (target) {
            target->receivedMessage(std::make_shared<MessageCallbackData>(message));
        }
        // Read after each delivery, so a callback that stops the download gets no further message
        // from this piece.
        return _isStarted.load();
    });
    switch (outcome) {
    case StFrameCutter::Outcome::Continue:
        break;
    case StFrameCutter::Outcome::Exception:
        // Only noted here; the new post waits until connectionDidFinishLoading().
        _isPolling = true;
        break;
    case StFrameCutter::Outcome::Failed:
        if (cutter_.lastFailureWasLength()) {
            log()->debugMessage(QString::fromLatin1(kMalformedLine), kReceivedFunction);
        }
        triggerErrorStatus();
        break;
    }
}

} // namespace tavmesh
