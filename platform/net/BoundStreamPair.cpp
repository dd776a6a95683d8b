/*
 * Moves bytes from a producer to a reader through a ring buffer and turns state changes into
 * events for the producer. Reads and writes copy under dataMutex_; a write can wake a reader that
 * had found nothing, and a read that frees room can post a space event to the writer's run loop.
 * Posted events hold only a weak pointer, so a queued one does not keep the pair alive. The
 * handler pointer has its own mutex, taken before dataMutex_ where both are needed; the reverse
 * order could deadlock.
 */
#include "platform/net/BoundStreamPair.h"

#include "platform/runloop/RunLoop.h"

#include <algorithm>
#include <cstring>

namespace tavmesh::platform {

namespace {
const QString kReaderClosedError = QStringLiteral("The reading end of the stream is closed");
}

// A capacity of zero or less yields null, since the ring arithmetic takes remainders by capacity_.
// The pair must live in a shared_ptr because posted tasks use weak_from_this().
std::shared_ptr<BoundStreamPair> BoundStreamPair::create(qsizetype capacity) {
    if (capacity <= 0) {
        return nullptr;
    }
    return std::shared_ptr<BoundStreamPair>(new BoundStreamPair(capacity));
}

BoundStreamPair::BoundStreamPair(qsizetype capacity) : capacity_(capacity), ring_(capacity, '\0') {}

BoundStreamPair::~BoundStreamPair() = default;

void BoundStreamPair::setWriterHandler(StreamWriterHandler* handler) {
    std::lock_guard lock(handlerMutex_);
    handler_ = handler;
}

StreamWriterHandler* BoundStreamPair::writerHandler() const {
    std::lock_guard lock(handlerMutex_);
    return handler_;
}

void BoundStreamPair::scheduleWriter(std::shared_ptr<RunLoop> loop) {
    std::lock_guard lock(dataMutex_);
    writerLoop_ = std::move(loop);
}

void BoundStreamPair::openWriter() {
    {
        std::lock_guard lock(dataMutex_);
        if (writerOpen_ || writerClosed_) {
            return;
        }
        writerOpen_ = true;
        spaceArmed_ = true;
    }
    // Posted before the space event, so the opening is queued first. postEvent() locks dataMutex_
    // itself, so the lock above has to be released by now.
    postEvent(StreamEvent::OpenCompleted);
    std::lock_guard lock(dataMutex_);
    maybePostSpaceLocked();
}

qsizetype BoundStreamPair::write(const char* data, qsizetype length) {
    std::function<void()> wakeup;
    qsizetype taken = 0;
    {
        std::lock_guard lock(dataMutex_);
        if (!writerOpen_ || writerClosed_ || readerClosed_) {
            return -1;
        }
        taken = std::min(length, capacity_ - size_);
        // Copies in up to two runs, split where the ring wraps. With capacity_ 8, head_ 5 and
        // size_ 2, a write of 4 puts one byte at index 7 and three from index 0, leaving size_ at
        // 6.
        for (qsizetype done = 0; done < taken;) {
            const qsizetype tail = (head_ + size_) % capacity_;
            const qsizetype run = std::min(taken - done, capacity_ - tail);
            std::memcpy(ring_.data() + tail, data + done, static_cast<size_t>(run));
            size_ += run;
            done += run;
        }
        // Armed even when nothing fitted: the read that frees room then posts the space event the
        // writer is waiting for.
        spaceArmed_ = true;
        maybePostSpaceLocked();
        if (taken > 0 && readerWaiting_) {
            readerWaiting_ = false;
            wakeup = readerWakeup_;
        }
    }
    if (wakeup) {
        wakeup();
    }
    return taken;
}

bool BoundStreamPair::hasSpaceAvailable() const {
    std::lock_guard lock(dataMutex_);
    return writerOpen_ && !writerClosed_ && !readerClosed_ && size_ < capacity_;
}

void BoundStreamPair::closeWriter() {
    std::function<void()> wakeup;
    {
        std::lock_guard lock(dataMutex_);
        if (writerClosed_) {
            return;
        }
        writerClosed_ = true;
        if (readerWaiting_) {
            readerWaiting_ = false;
            wakeup = readerWakeup_;
        }
    }
    if (wakeup) {
        wakeup();
    }
}

QString BoundStreamPair::writerError() const {
    std::lock_guard lock(dataMutex_);
    return error_;
}

qsizetype BoundStreamPair::read(char* buffer, qsizetype maxLength) {
    std::lock_guard lock(dataMutex_);
    if (readerClosed_) {
        return 0;
    }
    if (size_ == 0) {
        if (writerClosed_) {
            return 0;
        }
        // Asks for one wakeup: the next write that takes bytes, or closeWriter(), clears the flag
        // and makes the call.
        readerWaiting_ = true;
        return -1;
    }
    const qsizetype count = std::min(maxLength, size_);
    for (qsizetype done = 0; done < count;) {
        const qsizetype run = std::min(count - done, capacity_ - head_);
        std::memcpy(buffer + done, ring_.constData() + head_, static_cast<size_t>(run));
        head_ = (head_ + run) % capacity_;
        size_ -= run;
        done += run;
    }
    // An empty ring starts over at index 0, so the next write goes in as one run.
    if (size_ == 0) {
        head_ = 0;
    }
    maybePostSpaceLocked();
    return count;
}

void BoundStreamPair::setReaderWakeup(std::function<void()> wakeup) {
    std::lock_guard lock(dataMutex_);
    readerWakeup_ = std::move(wakeup);
}

void BoundStreamPair::closeReader(const QString& error) {
    bool notify = false;
    {
        std::lock_guard lock(dataMutex_);
        if (readerClosed_) {
            return;
        }
        readerClosed_ = true;
        readerWakeup_ = nullptr;
        notify = writerOpen_ && !writerClosed_;
        if (notify && !error.isEmpty()) {
            error_ = error;
        } else if (notify) {
            error_ = kReaderClosedError;
        }
    }
    if (notify) {
        postEvent(error.isEmpty() ? StreamEvent::EndEncountered : StreamEvent::ErrorOccurred);
    }
}

// Called with dataMutex_ held. One space event is in flight at a time, and a new one is armed only
// by a write, so a writer with nothing to say is not woken again and again.
void BoundStreamPair::maybePostSpaceLocked() {
    if (!writerOpen_ || writerClosed_ || readerClosed_ || !spaceArmed_ || spacePosted_ ||
        size_ >= capacity_) {
        return;
    }
    if (writerLoop_ == nullptr) {
        return;
    }
    // The task locks dataMutex_, which is held here, so post() must queue it and not run it in
    // place. A refused post leaves spacePosted_ false, and the next write can arm and try again.
    spaceArmed_ = false;
    std::weak_ptr<BoundStreamPair> weak = weak_from_this();
    spacePosted_ = writerLoop_->post([weak] {
        if (auto self = weak.lock()) {
            {
                std::lock_guard lock(self->dataMutex_);
                self->spacePosted_ = false;
                if (!self->writerOpen_ || self->writerClosed_ || self->readerClosed_) {
                    return;
                }
            }
            self->deliver(StreamEvent::HasSpaceAvailable);
        }
    });
}

void BoundStreamPair::postEvent(StreamEvent event) {
    std::shared_ptr<RunLoop> loop;
    {
        std::lock_guard lock(dataMutex_);
        loop = writerLoop_;
    }
    if (loop == nullptr) {
        return;
    }
    std::weak_ptr<BoundStreamPair> weak = weak_from_this();
    loop->post([weak, event] {
        if (auto self = weak.lock()) {
            self->deliver(event);
        }
    });
}

// handlerMutex_ stays locked through the callback, which makes setWriterHandler() on another
// thread wait; it is recursive so that the handler can remove itself from inside. dataMutex_ is
// released first because the handler may call write(). The null loop check drops events queued
// before the writer was unscheduled.
void BoundStreamPair::deliver(StreamEvent event) {
    std::lock_guard lock(handlerMutex_);
    {
        std::lock_guard dataLock(dataMutex_);
        if (writerLoop_ == nullptr) {
            return;
        }
    }
    if (handler_ != nullptr) {
        handler_->streamHandleEvent(*this, event);
    }
}

} // namespace tavmesh::platform
