#pragma once

#include "communication/StFrameCutter.h"
#include "core/ServletConnection.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tavmesh {

class MessageCallback;
class MessageCallbackData;

namespace platform {
class UrlConnection;
}

// The stream download of the stream proxy transport: one fixed request posted to the streaming
// proxy, whose response body is a stream of length-prefixed binary messages, each handed to the
// callback as it arrives; posted again when the proxy ends a response with an exception message,
// and under a new session when the proxy refused the one it carried (its owner's renewal).
// Any other end of a response, a refused response, a failed connection or a broken frame fails the
// download: the callback is told -8 on the main thread. It derives from ServletConnection for the
// server trust check alone. A receiver serves one download; after a failure its owner starts afresh.
//
// The download has no idle time-out of its own: TCP keep-alive finds a dead connection, and the
// proxy renews a silent response by ending it.
//
// Threads: the connections, their reconnections and the cutting of the body run on the run loop of
// the thread that called startReceive(), and messages are handed to the callback there. A stop may
// come from any thread: once it returns no callback of the download runs any more. Locks: a leaf
// mutex around the connection fields, never held while a connection is started or cancelled or the
// callback runs. Each receiver is owned by its current connection; the callback is held strongly.
class StReceiver : public ServletConnection, public std::enable_shared_from_this<StReceiver> {
public:
    static constexpr const char* kMalformedLine = "Stream proxy received a malformated message";
    static constexpr std::chrono::seconds kKeepAliveIdle{30};
    static constexpr std::chrono::seconds kKeepAliveInterval{10};
    // The longest response read as a refusal (one message) rather than as frames.
    static constexpr qsizetype kMaxRefusalBytes = 4096;

    static std::shared_ptr<StReceiver> create();
    ~StReceiver() override;

    // Asked, on the download's thread and with no lock held, when the proxy refused the session the
    // request carries: the request again under a new session (signed in, the receiver started
    // again), which is then posted; nothing fails the download. Set before startReceive.
    using SessionRenewal = std::function<std::optional<QByteArray>()>;
    void setSessionRenewal(SessionRenewal renewal);
    // Keeps the address, the request body and the callback, and posts the request.
    void startReceive(const QString& proxyURL, const QByteArray& message,
                      const std::shared_ptr<MessageCallback>& callback);
    // Ends the download without telling anybody; a stopped or failed receiver does nothing.
    void stopReceiveWithStatus(const QString& status);
    bool isReceiving() const;

    std::shared_ptr<MessageCallback> callback() const;
    std::shared_ptr<platform::UrlConnection> connection() const;

    // The download's HTTP callbacks; the trust callbacks are ServletConnection's.
    void connectionDidReceiveResponse(platform::UrlConnection& connection, int statusCode,
                                      bool isHttp) override;
    void connectionDidReceiveData(platform::UrlConnection& connection, const QByteArray& data) override;
    void connectionDidFinishLoading(platform::UrlConnection& connection) override;
    void connectionDidFailWithError(platform::UrlConnection& connection, const QString& error) override;

    // Internal steps, public for the transport's tests.
    void connectToProxy();
    void triggerErrorStatus();
    void receivedMessage(const std::shared_ptr<MessageCallbackData>& piece);

private:
    StReceiver();
    // The callback for a connection that is the current one of a started download.
    bool isCurrent(const platform::UrlConnection& connection) const;
    // A response that is one binary message, not frames: a refusal of the request. Whether it is
    // the refusal of its session, which the renewal then answers.
    bool refusesSession() const;
    // On the download's thread, after the refusal of its session: the renewal, then the new post.
    void renewSession();

    QByteArray _msgData;
    QString _proxyURL;
    std::atomic<bool> _isPolling{false};
    std::atomic<bool> _isStarted{false};
    std::shared_ptr<MessageCallback> callback_;
    mutable std::mutex mutex_; // the connections below and the callback
    std::shared_ptr<platform::UrlConnection> connection_;
    // The connection replaced by a re-post, whose last callback may still run.
    std::shared_ptr<platform::UrlConnection> previous_;
    SessionRenewal renewal_;
    // The download thread only: the frames of the response, or a response that is a refusal.
    StFrameCutter cutter_;
    bool atResponseStart_ = true;
    bool refusal_ = false;
    QByteArray refusalBody_;
};

} // namespace tavmesh
