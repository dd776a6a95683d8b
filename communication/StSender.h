#pragma once

#include "core/ServletConnection.h"
#include "platform/net/BoundStreamPair.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <mutex>

namespace tavmesh {

namespace platform {
class UrlConnection;
}

// The streamed upload of the stream proxy transport: one HTTP POST to the streaming proxy kept
// open, whose body the sender writes as it goes, first the head message, then one length-prefixed
// message per send. It derives from ServletConnection for the server trust check alone.
//
// The upload ends on a full buffer, a stream or write error, a refused response, a failed or
// finished connection, or stopSendWithStatus(); nobody is told: isSending() answers false from then
// on, endedWith() says how it ended, and the owner opens a new upload with a new sender.
//
// Threads: the producer end of the body is scheduled on the main thread's run loop, so its events
// and the flushes they cause run there; the HTTP connection runs on the thread that called
// startSend(). Locks: the sender's recursive lock guards the buffer, its indices, the space flag
// and the stream and connection fields; it is never held while the connection is cancelled or the
// producer end's handler is removed (both wait for a callback that takes it).
class StSender : public ServletConnection,
                 public platform::StreamWriterHandler,
                 public std::enable_shared_from_this<StSender> {
public:
    // The upload buffer and the bound pair's own buffer.
    static constexpr quint32 kBufferSize = 32768;
    static constexpr const char* kMessageLostLine = "Message Lost! Stream locked!!!";
    static constexpr const char* kWroteLine = "Wrote to network %1";
    static constexpr const char* kProducerErrorLine = "producer stream error %1";
    static constexpr const char* kStatusStreamOpenError = "Stream open error";
    static constexpr const char* kStatusNetworkWriteError = "Network write error";
    static constexpr const char* kStatusConnectionFailed = "Connection failed";
    static constexpr const char* kStatusHttpError = "HTTP error %1";

    // How an upload ended: the owner retries a failure later, and a refusal under a new stream.
    enum class End {
        Running,  // not ended yet
        Finished, // ended cleanly: by the server, a full buffer or the owner
        Refused,  // the server answered a status other than 2xx (refusedStatus())
        Failed,   // no connection, or the connection or the body broke
    };

    static std::shared_ptr<StSender> create();
    ~StSender() override;

    // Opens the upload to the streaming proxy address. An address that cannot be posted to, or a
    // connection that cannot start, leaves the sender stopped.
    void startSend(const QString& proxyURL);
    // Queues a piece of the body and writes it at once when the producer end has room. A piece that
    // would fill the buffer is lost and ends the upload.
    void sendChunk(const QByteArray& chunk);
    // Ends the upload and frees its resources; the reason goes nowhere.
    void stopSendWithStatus(const QString& status);
    bool isSending() const;
    End endedWith() const;
    // The HTTP status of a refused upload; 0 otherwise.
    int refusedStatus() const;
    // Writes pending bytes if the producer end has room.
    void flushBuffer();

    // StreamWriterHandler: the producer end's events.
    void streamHandleEvent(platform::BoundStreamPair& stream, platform::StreamEvent event) override;

    // The upload's HTTP callbacks; the trust callbacks are ServletConnection's.
    void connectionDidReceiveResponse(platform::UrlConnection& connection, int statusCode,
                                      bool isHttp) override;
    void connectionDidReceiveData(platform::UrlConnection& connection, const QByteArray& data) override;
    void connectionDidFinishLoading(platform::UrlConnection& connection) override;
    void connectionDidFailWithError(platform::UrlConnection& connection, const QString& error) override;

    // Accessors.
    const char* buffer() const;
    quint32 bufferLimit() const;
    quint32 bufferOffset() const;
    const char* bufferOnHeap() const;
    std::shared_ptr<platform::UrlConnection> connection() const;
    std::shared_ptr<platform::BoundStreamPair> consumerStream() const;
    std::shared_ptr<platform::BoundStreamPair> producerStream() const;
    bool httpBufferHasSpaceAvailable() const;

private:
    StSender();
    // Under the lock; false when a write failed (the caller then stops the upload, outside the lock).
    bool flushBufferLocked();
    bool isCurrent(const platform::UrlConnection& connection) const;
    // Notes the first end (a later one does not replace it) and stops the upload.
    void endWith(End end, const QString& status, int httpStatus = 0);

    mutable std::recursive_mutex mutex_;
    const char* buffer_ = nullptr;
    quint32 bufferLimit_ = 0;
    quint32 bufferOffset_ = 0;
    std::unique_ptr<char[]> bufferOnHeap_;
    std::shared_ptr<platform::UrlConnection> connection_;
    std::shared_ptr<platform::BoundStreamPair> consumerStream_;
    std::shared_ptr<platform::BoundStreamPair> producerStream_;
    bool httpBufferHasSpaceAvailable_ = false;
    // The sender is the producer end's handler (kept here: asking the pair would take its handler
    // lock, which an event being delivered holds while it waits for ours).
    bool handlesProducer_ = false;
    End end_ = End::Running;
    int refusedStatus_ = 0;
};

} // namespace tavmesh
