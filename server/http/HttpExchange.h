#pragma once

#include "server/http/ExchangeGate.h"
#include "server/http/ReplyByteCap.h"
#include "server/http/ServletContext.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace tavmesh::server {

class HttpExchange;
class ServiceHosts;

// What an exchange needs of the connection that carries it; every call may come from any thread.
class ExchangeHost {
public:
    virtual ~ExchangeHost() = default;
    virtual void postReply(std::shared_ptr<HttpExchange> exchange, std::shared_ptr<NetworkMessage> reply) = 0;
    virtual void postStatus(std::shared_ptr<HttpExchange> exchange, int httpStatus) = 0;
    // One frame, without its length: the host frames it for the connection.
    virtual void postFrame(std::shared_ptr<HttpExchange> exchange, QByteArray frame) = 0;
    // Several frames in order, in one hand-off.
    virtual void postFrames(std::shared_ptr<HttpExchange> exchange, QList<QByteArray> frames) {
        for (QByteArray& frame : frames) {
            postFrame(exchange, std::move(frame));
        }
    }
    // Bytes as they stand, behind every frame posted before them; never dropped for a slow reader.
    virtual void postBytes(std::shared_ptr<HttpExchange> exchange, QByteArray bytes) = 0;
    virtual void postStreamEnd(std::shared_ptr<HttpExchange> exchange) = 0;
};

// One request and its answer on a connection: the context a servlet sees, and the deferred reply
// or frame stream it may take.
class HttpExchange : public ServletContext,
                     public DeferredReply,
                     public FrameStream,
                     public std::enable_shared_from_this<HttpExchange> {
public:
    enum class Mode { Immediate, Deferred, Streaming };
    using SessionLookup = std::function<std::optional<QString>(const QString&)>;
    // Frames queued for a slow reader beyond this make writeFrame refuse more.
    static constexpr qint64 kMaxQueuedBytes = 8 * 1024 * 1024;

    // Every call to the host passes the gate; reserved reply bytes count against replyBytes.
    HttpExchange(std::weak_ptr<ExchangeHost> host, std::shared_ptr<ExchangeGate> gate,
                 std::shared_ptr<ReplyByteCap> replyBytes, QString servletPath, QString remoteAddress,
                 MessageForm form, SessionLookup sessions, bool bodyStreamable);
    // Releases what was reserved for a reply never written.
    ~HttpExchange() override;

    // ServletContext
    QString servletPath() const override { return servletPath_; }
    QString remoteAddress() const override { return remoteAddress_; }
    QString serviceUrl() const override;
    MessageForm form() const override { return form_; }
    std::optional<QString> sessionUser(const QString& sessionId) const override;
    std::shared_ptr<DeferredReply> defer() override;
    std::shared_ptr<FrameStream> openFrameStream() override;
    bool readBodyFrames(std::function<void(const QByteArray& frame)> onFrame,
                        std::function<void(bool clean)> onEnd) override;

    // DeferredReply and FrameStream
    void send(std::shared_ptr<NetworkMessage> reply) override;
    void refuse(int httpStatus) override;
    bool reserveReplyBytes(qint64 bytes) override;
    bool writeFrame(const QByteArray& frame) override;
    qsizetype writeFrames(const QList<QByteArray>& frames) override;
    void setMaxQueuedFrames(int frames) override { maxQueuedFrames_.store(frames); }
    bool writeBytes(const QByteArray& bytes) override;
    void close() override;
    bool isOpen() const override { return open_.load(); }
    void setOnClosed(std::function<void()> onClosed) override;

    // For the connection, on its own strand.
    Mode mode() const { return mode_.load(); }
    void setRequestId(const QString& id) { requestId_ = id; }
    // Where the request was posted, as ServiceHosts::serviceUrl takes it: the URL is worked out
    // only when a servlet asks for it (a login does), not for every request.
    struct ServiceAddress {
        std::shared_ptr<const ServiceHosts> hosts;
        bool tls = false;
        QString hostHeader;
        QString target;
        QString localAddress;
    };
    void setServiceAddress(ServiceAddress address) { serviceAddress_ = std::move(address); }
    // Before the servlet sees an XML request: the texts of the body that a session id may be
    // (MessageCodec::xmlTokenTexts). An id the reader had to trim is none of them, and is refused.
    void setXmlTokenTexts(QSet<QString> texts) { xmlTokenTexts_ = std::move(texts); }
    const QString& requestId() const { return requestId_; }
    // The user of the last session id the servlet looked up and found; empty when none.
    QString sessionLogin() const;
    void markDone() { open_.store(false); }
    // The reply bytes reserved so far, now the caller's to release.
    qint64 takeReservedReplyBytes() { return reservedReplyBytes_.exchange(0); }
    // The client went away or the connection broke: ends the exchange and tells its owner.
    void markClosed();
    void frameWritten(qint64 bytes) { queuedBytes_.fetch_sub(bytes); }
    int maxQueuedFrames() const { return maxQueuedFrames_.load(); }
    void deliverBodyFrame(const QByteArray& frame);
    void endBody(bool clean);

private:
    // Calls fn with the host through the gate, the host held no longer than the call; false when the
    // gate is closed or the host gone.
    template <class Fn> bool withHost(Fn&& fn) {
        bool reached = false;
        gate_->pass([&] {
            if (const std::shared_ptr<ExchangeHost> host = host_.lock()) {
                fn(*host);
                reached = true;
            }
        });
        return reached;
    }
    // Counts the bytes against the queue bound; false (nothing counted) when they do not fit.
    bool reserveStreamBytes(qint64 bytes);

    const std::weak_ptr<ExchangeHost> host_;
    const std::shared_ptr<ExchangeGate> gate_;
    const std::shared_ptr<ReplyByteCap> replyBytes_;
    const QString servletPath_;
    const QString remoteAddress_;
    const MessageForm form_;
    const SessionLookup sessions_;
    const bool bodyStreamable_;
    QString requestId_;
    ServiceAddress serviceAddress_;
    QSet<QString> xmlTokenTexts_;
    std::atomic<Mode> mode_{Mode::Immediate};
    std::atomic<bool> open_{true};
    std::atomic<bool> replied_{false};
    std::atomic<qint64> queuedBytes_{0};
    std::atomic<qint64> reservedReplyBytes_{0};
    std::atomic<int> maxQueuedFrames_{0};
    std::mutex mutex_;
    mutable std::mutex loginMutex_;
    mutable QString sessionLogin_;
    std::function<void()> onClosed_;
    // Shared with each delivery, which then copies no function (and none of what it holds) a frame.
    std::shared_ptr<const std::function<void(const QByteArray&)>> onFrame_;
    std::function<void(bool)> onEnd_;
};

} // namespace tavmesh::server
