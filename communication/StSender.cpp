/*
 * Uploads chunks as the streamed body of one POST request. sendChunk() appends to a fixed buffer,
 * and flushBufferLocked() moves bytes from there into a bound stream pair whose other end the
 * connection reads, whenever the pair has reported space. Whatever ends the upload, an error, a
 * refusal, a finished response or the owner, goes through stopSendWithStatus(), which takes the
 * fields out under the lock and shuts the connection and the pair down after releasing it.
 * endWith() records the reason beforehand, and the first reason stays.
 */
#include "communication/StSender.h"

#include "platform/log/LogSink.h"
#include "platform/net/UrlConnection.h"
#include "platform/runloop/RunLoop.h"

#include <cstring>

namespace tavmesh {

using platform::BoundStreamPair;
using platform::LogSink;
using platform::StreamEvent;
using platform::UrlConnection;
using platform::UrlRequest;

std::shared_ptr<StSender> StSender::create() {
    return std::shared_ptr<StSender>(new StSender());
}

StSender::StSender() : ServletConnection(QString(), QStringLiteral("StSender")) {}

StSender::~StSender() {
    // The pair knows the sender by a plain pointer.
    stopSendWithStatus(QString());
}

void StSender::startSend(const QString& proxyURL) {
    std::shared_ptr<UrlConnection> started;
    std::shared_ptr<BoundStreamPair> pair;
    {
        std::lock_guard lock(mutex_);
        // A running upload makes a second start a no-op; stopSendWithStatus() clears both fields.
        if (connection_ || producerStream_) {
            return;
        }
        pair = BoundStreamPair::create(kBufferSize);
        consumerStream_ = pair;
        producerStream_ = pair;
        handlesProducer_ = true;

        UrlRequest request;
        request.url = proxyURL;
        request.method = UrlRequest::Method::Post;
        request.bodyStream = consumerStream_;
        // Owned by its connection: a sender replaced by its owner lives on until its exchange ends.
        connection_ = UrlConnection::create(request, shared_from_this());

        bufferOnHeap_ = std::make_unique<char[]>(kBufferSize);
        buffer_ = bufferOnHeap_.get();
        bufferOffset_ = 0;
        bufferLimit_ = 0;
        // False until the pair reports space, so chunks sent before then are only collected in the
        // buffer.
        httpBufferHasSpaceAvailable_ = false;
        started = connection_;
    }
    // The pair's handler lock comes before this sender's lock (its events call in under it): the
    // writer is set up with this sender's lock released.
    pair->setWriterHandler(this);
    pair->scheduleWriter(platform::RunLoop::main());
    pair->openWriter();
    bool current = false;
    {
        // The lock was free during the set-up, so a stop may already have taken the pair and
        // removed its handler before it was set above.
        std::lock_guard lock(mutex_);
        current = producerStream_ == pair && handlesProducer_;
    }
    if (!current) {
        // Stopped meanwhile: the pair must not keep calling a sender that no longer holds it.
        pair->setWriterHandler(nullptr);
        pair->scheduleWriter(nullptr);
        pair->closeWriter();
        return;
    }
    if (!started || !started->start()) {
        endWith(End::Failed, QString::fromLatin1(kStatusConnectionFailed));
    }
}

void StSender::sendChunk(const QByteArray& chunk) {
    bool lost = false;
    bool writeFailed = false;
    std::shared_ptr<BoundStreamPair> producer;
    {
        std::lock_guard lock(mutex_);
        // No buffer means not started or already stopped: the chunk is dropped silently.
        if (bufferOnHeap_ == nullptr) {
            return;
        }
        // Added in 64 bits so that the sum cannot wrap. A chunk that would fill the buffer exactly
        // is refused too, so bufferLimit_ stays below kBufferSize. Bytes already sent still count
        // until the buffer has drained completely.
        if (quint64(bufferLimit_) + quint64(chunk.size()) >= kBufferSize) {
            // True for the first overflow alone, as handlesProducer_ is cleared next; the body is
            // thus closed and the warning logged once.
            lost = handlesProducer_;
            handlesProducer_ = false;
            producer = producerStream_;
        } else {
            std::memcpy(bufferOnHeap_.get() + bufferLimit_, chunk.constData(), size_t(chunk.size()));
            bufferLimit_ += quint32(chunk.size());
            writeFailed = !flushBufferLocked();
        }
    }
    if (lost && producer) {
        // Ends the request body: the upload finishes and stops the sender then.
        producer->setWriterHandler(nullptr);
        producer->closeWriter();
        LogSink::write(LogSink::kLevelWarn, QString::fromLatin1(kMessageLostLine));
    }
    // Acted on after the lock is released, since endWith() takes it again.
    if (writeFailed) {
        endWith(End::Failed, QString::fromLatin1(kStatusNetworkWriteError));
    }
}

void StSender::flushBuffer() {
    bool failed = false;
    {
        std::lock_guard lock(mutex_);
        failed = !flushBufferLocked();
    }
    if (failed) {
        endWith(End::Failed, QString::fromLatin1(kStatusNetworkWriteError));
    }
}

// The caller holds mutex_. False means that a write was tried and took nothing; having no space or
// no data counts as success.
bool StSender::flushBufferLocked() {
    bool ok = true;
    if (httpBufferHasSpaceAvailable_ && bufferOffset_ < bufferLimit_ && producerStream_) {
        const qsizetype written =
            producerStream_->write(buffer_ + bufferOffset_, qsizetype(bufferLimit_ - bufferOffset_));
        LogSink::write(written > 0 ? LogSink::kLevelTrace : LogSink::kLevelWarn,
                       QString::fromLatin1(kWroteLine).arg(written));
        if (written > 0) {
            bufferOffset_ += quint32(written);
        } else {
            ok = false;
        }
        // One write per report of space, even a partial one; the remainder waits for the next
        // event. With 500 bytes queued and 300 taken, the offset becomes 300 and bytes 300 to 499
        // go out next time.
        httpBufferHasSpaceAvailable_ = false;
    }
    // Space at the front is regained only here, when all is sent: offset 500 and limit 500 both
    // return to 0, and the next chunk starts at the beginning.
    if (bufferOffset_ == bufferLimit_) {
        bufferOffset_ = 0;
        bufferLimit_ = 0;
    }
    return ok;
}

void StSender::endWith(End end, const QString& status, int httpStatus) {
    {
        std::lock_guard lock(mutex_);
        // Keeps the first cause: after a refusal with status 503, a later write error changes
        // neither the reason nor the status.
        if (end_ == End::Running) {
            end_ = end;
            refusedStatus_ = httpStatus;
        }
    }
    stopSendWithStatus(status);
}

// Also called from the destructor, so it must not use shared_from_this(). A repeated call finds
// the fields empty and does nothing more.
void StSender::stopSendWithStatus(const QString& status) {
    (void)status; // nobody is told why an upload ended
    std::unique_ptr<char[]> buffer;
    std::shared_ptr<UrlConnection> connection;
    std::shared_ptr<BoundStreamPair> producer;
    bool handled = false;
    {
        std::lock_guard lock(mutex_);
        // Still running here means that no error was recorded through endWith(), so the upload
        // counts as finished.
        if (end_ == End::Running) {
            end_ = End::Finished;
        }
        buffer = std::move(bufferOnHeap_);
        buffer_ = nullptr;
        bufferOffset_ = 0;
        bufferLimit_ = 0;
        connection = std::move(connection_);
        producer = std::move(producerStream_);
        handled = std::exchange(handlesProducer_, false);
    }
    // Outside the lock: a cancel waits for a running callback, which may want the lock.
    if (connection) {
        connection->cancel();
    }
    if (producer) {
        // False when sendChunk() has already detached the handler after an overflow.
        if (handled) {
            producer->setWriterHandler(nullptr);
        }
        producer->scheduleWriter(nullptr);
        producer->closeWriter();
    }
}

bool StSender::isSending() const {
    std::lock_guard lock(mutex_);
    return connection_ && producerStream_ && handlesProducer_;
}

StSender::End StSender::endedWith() const {
    std::lock_guard lock(mutex_);
    return end_;
}

int StSender::refusedStatus() const {
    std::lock_guard lock(mutex_);
    return refusedStatus_;
}

void StSender::streamHandleEvent(BoundStreamPair& stream, StreamEvent event) {
    {
        std::lock_guard lock(mutex_);
        // An event of a pair that was stopped or replaced is ignored; after a stop producerStream_
        // is null and matches no stream.
        if (&stream != producerStream_.get()) {
            return;
        }
    }
    switch (event) {
    case StreamEvent::HasSpaceAvailable: {
        bool failed = false;
        {
            std::lock_guard lock(mutex_);
            // Set and used under one lock, so a chunk arriving at the same time either joins this
            // write or waits for the next report of space.
            httpBufferHasSpaceAvailable_ = true;
            failed = !flushBufferLocked();
        }
        if (failed) {
            endWith(End::Failed, QString::fromLatin1(kStatusNetworkWriteError));
        }
        break;
    }
    case StreamEvent::ErrorOccurred:
        LogSink::write(LogSink::kLevelWarn, QString::fromLatin1(kProducerErrorLine).arg(stream.writerError()));
        endWith(End::Failed, QString::fromLatin1(kStatusStreamOpenError));
        break;
    case StreamEvent::OpenCompleted:
    case StreamEvent::EndEncountered:
        break;
    }
}

// After a stop connection_ is null, so late callbacks of the cancelled connection change nothing.
bool StSender::isCurrent(const UrlConnection& connection) const {
    std::lock_guard lock(mutex_);
    return connection_.get() == &connection;
}

void StSender::connectionDidReceiveResponse(UrlConnection& connection, int statusCode, bool isHttp) {
    if (!isCurrent(connection)) {
        return;
    }
    if (!isHttp || statusCode / 100 != 2) {
        // Takes connection_ away, so a finish callback that follows is no longer current and
        // cannot turn Refused into Finished.
        endWith(End::Refused, QString::fromLatin1(kStatusHttpError).arg(statusCode), statusCode);
    }
}

void StSender::connectionDidReceiveData(UrlConnection& connection, const QByteArray& data) {
    (void)connection;
    (void)data; // the upload's answer is read for its status alone
}

void StSender::connectionDidFinishLoading(UrlConnection& connection) {
    if (isCurrent(connection)) {
        stopSendWithStatus(QString());
    }
}

void StSender::connectionDidFailWithError(UrlConnection& connection, const QString& error) {
    (void)error;
    if (isCurrent(connection)) {
        endWith(End::Failed, QString::fromLatin1(kStatusConnectionFailed));
    }
}

// The pointer holds only until the next stop, which frees the buffer; afterwards this answers
// null.
const char* StSender::buffer() const {
    std::lock_guard lock(mutex_);
    return buffer_;
}

quint32 StSender::bufferLimit() const {
    std::lock_guard lock(mutex_);
    return bufferLimit_;
}

quint32 StSender::bufferOffset() const {
    std::lock_guard lock(mutex_);
    return bufferOffset_;
}

const char* StSender::bufferOnHeap() const {
    std::lock_guard lock(mutex_);
    return bufferOnHeap_.get();
}

std::shared_ptr<UrlConnection> StSender::connection() const {
    std::lock_guard lock(mutex_);
    return connection_;
}

// Still answers the pair after a stop, which clears the producer side alone.
std::shared_ptr<BoundStreamPair> StSender::consumerStream() const {
    std::lock_guard lock(mutex_);
    return consumerStream_;
}

std::shared_ptr<BoundStreamPair> StSender::producerStream() const {
    std::lock_guard lock(mutex_);
    return producerStream_;
}

bool StSender::httpBufferHasSpaceAvailable() const {
    std::lock_guard lock(mutex_);
    return httpBufferHasSpaceAvailable_;
}

} // namespace tavmesh
