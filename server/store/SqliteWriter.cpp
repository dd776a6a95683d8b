#include "server/store/SqliteWriter.h"

#include "server/store/SqliteDatabase.h"

#include <pthread.h>

namespace tavmesh::server {

SqliteWriter::SqliteWriter(SqliteDatabase& database, const char* threadName, std::shared_ptr<TavLogger> log,
                           const char* function, AfterBatch afterBatch, std::chrono::milliseconds idle)
    : LoggableObject(std::move(log)), database_(database), threadName_(threadName), function_(function),
      afterBatch_(std::move(afterBatch)), idle_(idle) {}

SqliteWriter::~SqliteWriter() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    room_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    } else {
        // Never started: what was queued is written here.
        run();
    }
}

void SqliteWriter::start() {
    thread_ = std::thread([this] { run(); });
    pthread_setname_np(thread_.native_handle(), threadName_);
}

void SqliteWriter::run() {
    std::deque<Write> batch;
    for (bool last = false; !last;) {
        {
            std::unique_lock lock(mutex_);
            const auto ready = [this] { return stopping_ || !queue_.empty(); };
            if (idle_ > std::chrono::milliseconds::zero()) {
                queued_.wait_for(lock, idle_, ready);
            } else {
                queued_.wait(lock, ready);
            }
            if (!stopping_ && !queue_.empty()) {
                queued_.wait_for(lock, kGatherWait, [this] { return stopping_ || queue_.size() >= kGatherChanges; });
            }
            batch.swap(queue_);
            // What is queued when the stop comes is written first; the pass after it is the last.
            last = stopping_ && batch.empty();
        }
        room_.notify_all();
        if (batch.empty() && !afterBatch_) {
            continue;
        }
        const auto lock = database_.lock();
        const bool written = database_.transaction([&] {
            for (const Write& write : batch) {
                if (!write()) {
                    return false;
                }
            }
            return !afterBatch_ || afterBatch_(last);
        });
        noteWrite(written);
        batch.clear();
    }
}

void SqliteWriter::lockSoon(std::unique_lock<std::mutex>& lock) {
    // On one processor the holder cannot run while another thread tries.
    static const bool spin = std::thread::hardware_concurrency() != 1;
    if (!spin) {
        lock.lock();
        return;
    }
    const auto until = std::chrono::steady_clock::now() + kSpinBeforeSleep;
    for (int tries = 1; !lock.try_lock(); ++tries) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
        // The clock is read now and then only: it costs more than a try.
        if (tries % 16 == 0 && std::chrono::steady_clock::now() >= until) {
            lock.lock();
            return;
        }
    }
}

void SqliteWriter::noteWrite(bool ok) {
    if (ok == !failing_) {
        return;
    }
    failing_ = !ok;
    if (ok) {
        log()->infoMessage(QStringLiteral("Writing %1 works again").arg(database_.path()), function_);
    } else {
        // Memory stays right; what a restart would lose is what was not written.
        log()->errorMessage(QStringLiteral("Cannot write %1, changes are kept in memory only: %2")
                                .arg(database_.path(), database_.lastError()),
                            function_);
    }
}

} // namespace tavmesh::server
