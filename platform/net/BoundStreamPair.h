#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>

namespace tavmesh::platform {

class BoundStreamPair;
class RunLoop;

// Events of the writing end, delivered on the thread the end is scheduled on.
enum class StreamEvent { OpenCompleted, HasSpaceAvailable, ErrorOccurred, EndEncountered };

class StreamWriterHandler {
public:
    virtual ~StreamWriterHandler() = default;
    virtual void streamHandleEvent(BoundStreamPair& pair, StreamEvent event) = 0;
};

// A byte pipe of fixed capacity. One side writes (the producer), the other reads (in practice the
// body of a streamed HTTP request). The writing end never blocks: a write takes what fits.
class BoundStreamPair : public std::enable_shared_from_this<BoundStreamPair> {
public:
    static std::shared_ptr<BoundStreamPair> create(qsizetype capacity);
    ~BoundStreamPair();
    BoundStreamPair(const BoundStreamPair&) = delete;
    BoundStreamPair& operator=(const BoundStreamPair&) = delete;

    qsizetype capacity() const { return capacity_; }

    // --- writing end ---
    // The handler is not owned; null removes it. Removal waits for an event being delivered.
    void setWriterHandler(StreamWriterHandler* handler);
    StreamWriterHandler* writerHandler() const;
    // Events go to this run loop; null unschedules (events are then dropped, as they are once the
    // loop's thread has ended).
    void scheduleWriter(std::shared_ptr<RunLoop> loop);
    // Reports OpenCompleted, then HasSpaceAvailable.
    void openWriter();
    // Bytes accepted (at most the free space), 0 when full, -1 when the pipe is closed or broken.
    qsizetype write(const char* data, qsizetype length);
    bool hasSpaceAvailable() const;
    // Ends the stream: the reader sees the end once it has read what is buffered.
    void closeWriter();
    QString writerError() const;

    // --- reading end ---
    // Bytes copied (> 0), 0 at the end of the stream, -1 when nothing is there yet.
    qsizetype read(char* buffer, qsizetype maxLength);
    // Called (on the writer's thread, without locks held) when bytes or the end arrive after a read
    // found nothing.
    void setReaderWakeup(std::function<void()> wakeup);
    // An empty error is an orderly end; the writer gets EndEncountered or ErrorOccurred.
    void closeReader(const QString& error = QString());

private:
    explicit BoundStreamPair(qsizetype capacity);
    void postEvent(StreamEvent event);
    void deliver(StreamEvent event);
    void maybePostSpaceLocked();

    const qsizetype capacity_;
    mutable std::mutex dataMutex_;
    QByteArray ring_;
    qsizetype head_ = 0;
    qsizetype size_ = 0;
    bool writerOpen_ = false;
    bool writerClosed_ = false;
    bool readerClosed_ = false;
    bool readerWaiting_ = false;
    bool spaceArmed_ = false;
    bool spacePosted_ = false;
    QString error_;
    std::shared_ptr<RunLoop> writerLoop_;
    std::function<void()> readerWakeup_;

    mutable std::recursive_mutex handlerMutex_;
    StreamWriterHandler* handler_ = nullptr;
};

} // namespace tavmesh::platform
