/*
 * Carries the answer to one request from the threads that produce it to its ExchangeHost. defer()
 * and openFrameStream() hand out the exchange itself under another interface; replies and stream
 * writes are then posted through withHost(). The atomics open_, replied_, mode_ and queuedBytes_
 * decide what may still be written, while mutex_ guards the callbacks. The first of send(),
 * refuse() and close() to set replied_ ends the answer; markClosed() ends the exchange and runs
 * the callbacks.
 */
#include "server/http/HttpExchange.h"

#include "server/http/BodyFrameReader.h"
#include "server/login/ServiceHosts.h"

namespace tavmesh::server {

HttpExchange::HttpExchange(std::weak_ptr<ExchangeHost> host, std::shared_ptr<ExchangeGate> gate,
                           std::shared_ptr<ReplyByteCap> replyBytes, QString servletPath,
                           QString remoteAddress, MessageForm form, SessionLookup sessions,
                           bool bodyStreamable)
    : host_(std::move(host)), gate_(std::move(gate)), replyBytes_(std::move(replyBytes)),
      servletPath_(std::move(servletPath)), remoteAddress_(std::move(remoteAddress)), form_(form),
      sessions_(std::move(sessions)), bodyStreamable_(bodyStreamable) {}

HttpExchange::~HttpExchange() {
    // Room reserved for a reply and not taken over by then goes back to the cap.
    if (const qint64 reserved = takeReservedReplyBytes(); reserved > 0 && replyBytes_) {
        replyBytes_->release(reserved);
    }
}

bool HttpExchange::reserveReplyBytes(qint64 bytes) {
    if (bytes <= 0 || !replyBytes_) {
        return true;
    }
    // The cap is asked last, so a closed or answered exchange takes no room from it.
    if (!open_.load() || replied_.load() || !replyBytes_->reserve(bytes)) {
        return false;
    }
    reservedReplyBytes_.fetch_add(bytes);
    return true;
}

QString HttpExchange::serviceUrl() const {
    const ServiceAddress& at = serviceAddress_;
    return at.hosts ? at.hosts->serviceUrl(at.tls, at.hostHeader, at.target, at.localAddress) : QString();
}

std::optional<QString> HttpExchange::sessionUser(const QString& sessionId) const {
    // The binary form keeps an id as it came; the XML reader trims it, so it is looked for as it came.
    if (form_ == MessageForm::Xml && !xmlTokenTexts_.contains(sessionId)) {
        return std::nullopt;
    }
    std::optional<QString> user = sessions_ ? sessions_(sessionId) : std::nullopt;
    // A failed lookup leaves the login of an earlier successful one in place.
    if (user) {
        std::lock_guard lock(loginMutex_);
        sessionLogin_ = *user;
    }
    return user;
}

QString HttpExchange::sessionLogin() const {
    std::lock_guard lock(loginMutex_);
    return sessionLogin_;
}

std::shared_ptr<DeferredReply> HttpExchange::defer() {
    mode_.store(Mode::Deferred);
    return shared_from_this();
}

std::shared_ptr<FrameStream> HttpExchange::openFrameStream() {
    // reserveStreamBytes() and close() do nothing useful before this mode is set.
    mode_.store(Mode::Streaming);
    return shared_from_this();
}

bool HttpExchange::readBodyFrames(std::function<void(const QByteArray&)> onFrame,
                                  std::function<void(bool)> onEnd) {
    if (!bodyStreamable_) {
        return false;
    }
    std::lock_guard lock(mutex_);
    // A missing handler stays a null pointer, which deliverBodyFrame() skips.
    onFrame_ = onFrame ? std::make_shared<const std::function<void(const QByteArray&)>>(std::move(onFrame)) : nullptr;
    onEnd_ = std::move(onEnd);
    return true;
}

void HttpExchange::send(std::shared_ptr<NetworkMessage> reply) {
    // The exchange comes last, so a null reply does not use up the one answer; of several threads,
    // one gets past it.
    if (!reply || !open_.load() || replied_.exchange(true)) {
        return;
    }
    withHost([&](ExchangeHost& host) { host.postReply(shared_from_this(), std::move(reply)); });
}

void HttpExchange::refuse(int httpStatus) {
    // A status outside 400 to 599 is ignored and leaves the exchange open for a later reply.
    if (httpStatus < 400 || httpStatus > 599 || !open_.load() || replied_.exchange(true)) {
        return;
    }
    withHost([&](ExchangeHost& host) { host.postStatus(shared_from_this(), httpStatus); });
}

bool HttpExchange::writeFrame(const QByteArray& frame) {
    if (frame.size() > qsizetype(BodyFrameReader::kMaxFrameLength)) {
        return false;
    }
    // The length prefix counts too: a frame of 100 bytes takes 104 of the queue's room.
    const qint64 bytes = qint64(frame.size()) + BodyFrameReader::kLengthSize;
    if (!reserveStreamBytes(bytes)) {
        return false;
    }
    if (!withHost([&](ExchangeHost& host) { host.postFrame(shared_from_this(), frame); })) {
        queuedBytes_.fetch_sub(bytes);
        return false;
    }
    return true;
}

qsizetype HttpExchange::writeFrames(const QList<QByteArray>& frames) {
    // Counted one by one, so that the frames taken are those writeFrame would have taken.
    qsizetype taken = 0;
    qint64 bytes = 0;
    for (const QByteArray& frame : frames) {
        const qint64 size = qint64(frame.size()) + BodyFrameReader::kLengthSize;
        // Size is tested first, so an oversized frame reserves nothing. Frames of 100, 200 and
        // 600000 bytes give taken 2 and bytes 308.
        if (frame.size() > qsizetype(BodyFrameReader::kMaxFrameLength) || !reserveStreamBytes(size)) {
            break;
        }
        bytes += size;
        ++taken;
    }
    if (taken == 0) {
        return 0;
    }
    // A single frame keeps the way of writeFrame, which a plain connection may write at once.
    if (!withHost([&](ExchangeHost& host) {
            if (taken == 1) {
                host.postFrame(shared_from_this(), frames.first());
            } else {
                host.postFrames(shared_from_this(), taken == frames.size() ? frames : frames.mid(0, taken));
            }
        })) {
        // Nothing reached the host, so the room of all the frames taken goes back in one step.
        queuedBytes_.fetch_sub(bytes);
        return 0;
    }
    return taken;
}

bool HttpExchange::writeBytes(const QByteArray& bytes) {
    if (bytes.isEmpty()) {
        return false;
    }
    // Counted without a length prefix, as these bytes go out unframed.
    if (!reserveStreamBytes(bytes.size())) {
        return false;
    }
    if (!withHost([&](ExchangeHost& host) { host.postBytes(shared_from_this(), bytes); })) {
        queuedBytes_.fetch_sub(bytes.size());
        return false;
    }
    return true;
}

bool HttpExchange::reserveStreamBytes(qint64 bytes) {
    if (!open_.load() || replied_.load() || mode_.load() != Mode::Streaming) {
        return false;
    }
    // Added first and tested after, so that two writers cannot both pass on the same free room; a
    // total of exactly kMaxQueuedBytes still fits.
    if (queuedBytes_.fetch_add(bytes) + bytes > kMaxQueuedBytes) {
        queuedBytes_.fetch_sub(bytes);
        return false;
    }
    return true;
}

void HttpExchange::close() {
    // Outside streaming the mode test returns before replied_ is touched, so a deferred reply can
    // still be sent.
    if (mode_.load() != Mode::Streaming || replied_.exchange(true)) {
        return;
    }
    withHost([&](ExchangeHost& host) { host.postStreamEnd(shared_from_this()); });
}

void HttpExchange::setOnClosed(std::function<void()> onClosed) {
    std::lock_guard lock(mutex_);
    onClosed_ = std::move(onClosed);
}

void HttpExchange::markClosed() {
    const bool wasOpen = open_.exchange(false);
    // Runs on repeated calls too; endBody() has given up its handler by then and does nothing,
    // unless a new one was set.
    endBody(false);
    if (!wasOpen) {
        return;
    }
    std::function<void()> onClosed;
    {
        std::lock_guard lock(mutex_);
        // Swapped out and called without the lock, so the callback may call setOnClosed() or
        // readBodyFrames() without deadlock.
        onClosed.swap(onClosed_);
    }
    if (onClosed) {
        onClosed();
    }
}

void HttpExchange::deliverBodyFrame(const QByteArray& frame) {
    std::shared_ptr<const std::function<void(const QByteArray&)>> onFrame;
    {
        std::lock_guard lock(mutex_);
        // The shared copy keeps the handler alive while it runs, even if endBody() clears onFrame_
        // meanwhile.
        onFrame = onFrame_;
    }
    if (onFrame) {
        (*onFrame)(frame);
    }
}

void HttpExchange::endBody(bool clean) {
    std::function<void(bool)> onEnd;
    {
        std::lock_guard lock(mutex_);
        // Taking the handler out makes the first end count: after a clean end, markClosed() does
        // not report a second one.
        onEnd.swap(onEnd_);
        onFrame_ = nullptr;
    }
    if (onEnd) {
        onEnd(clean);
    }
}

} // namespace tavmesh::server
