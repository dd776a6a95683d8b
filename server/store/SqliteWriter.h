#pragma once

#include "core/LoggableObject.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tavmesh::server {

class SqliteDatabase;

// The writes of one store to its SQLite file, on a thread of its own, so that a slow disk never
// holds up a thread that serves connections. The store makes each change in memory and queues its
// write together, under the writer's queue lock (change()), so the file takes the changes in the
// memory's order; the writer commits what has queued up in one transaction, with what the store
// runs after each batch (its sweep), which also runs when the writer has been idle for the store's
// idle period, and once more, told it is the last, when the writer stops. A change beyond the
// pending ones waits until the writer catches up. Woken by a change, the writer lets the changes of
// the next moments (kGatherWait) join its batch: a steady stream of changes then costs it one
// wake-up and one transaction for each such moment rather than for each change, and the threads
// that change the store no wake-up of the writer but the first (and the one that fills a batch,
// kGatherChanges). A batch the file refuses stays in memory only and is logged once, until a write
// works again. When the writer goes, what is queued is written first; a crash loses at most the
// changes of the last moments.
class SqliteWriter : public LoggableObject {
public:
    // Runs on the writer, under the database's lock, inside the batch's transaction; whether the
    // write worked.
    using Write = std::function<bool()>;
    // As a write, after each batch; last is set for its run at the stop.
    using AfterBatch = std::function<bool(bool last)>;

    // Changes waiting for the writer, at most.
    static constexpr std::size_t kMaxPendingChanges = 20000;
    // How long a change waits at most for others to join its batch, and how many make a batch
    // that is written at once.
    static constexpr std::chrono::milliseconds kGatherWait{5};
    static constexpr std::size_t kGatherChanges = 512;

    // Logs as the store (log, with its function text); threadName is the thread's name, at most 15
    // characters. afterBatch may be empty; with an idle period, it also runs after that long
    // without a batch.
    SqliteWriter(SqliteDatabase& database, const char* threadName, std::shared_ptr<TavLogger> log,
                 const char* function, AfterBatch afterBatch = {},
                 std::chrono::milliseconds idle = std::chrono::milliseconds::zero());
    // Writes what is queued, then ends the thread.
    ~SqliteWriter() override;
    SqliteWriter(const SqliteWriter&) = delete;
    SqliteWriter& operator=(const SqliteWriter&) = delete;

    // Starts the thread; what was queued before is written first.
    void start();

    // Waits for room in the queue, then under the queue's lock runs work(write), the memory's change,
    // which answers its result and sets write to what the file must take, if anything.
    template <typename Work> auto change(Work&& work) {
        std::unique_lock lock(mutex_, std::defer_lock);
        lockSoon(lock);
        room_.wait(lock, [this] { return stopping_ || queue_.size() < kMaxPendingChanges; });
        Write write;
        auto result = work(write);
        if (write) {
            queue_.push_back(std::move(write));
            // The writer waits for a first change, then for a full batch; it looks again before it waits.
            const bool wake = queue_.size() == 1 || queue_.size() == kGatherChanges;
            lock.unlock();
            if (wake) {
                queued_.notify_one();
            }
        }
        return result;
    }

    // Logs a failed write once, until a write works again; for the store's own writes at its start
    // too, before the thread runs.
    void noteWrite(bool ok);

    // Every serving thread changes the store, each holding the queue's lock for some microseconds
    // (the memory's change): a thread that finds it taken tries again for about as long before it
    // sleeps, since a sleep and a wake-up cost more than that and hold up its other connections.
    static constexpr std::chrono::microseconds kSpinBeforeSleep{20};

private:
    static void lockSoon(std::unique_lock<std::mutex>& lock);
    void run();

    SqliteDatabase& database_;
    const char* const threadName_;
    const char* const function_;
    const AfterBatch afterBatch_;
    const std::chrono::milliseconds idle_;

    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable room_;
    std::deque<Write> queue_;
    bool stopping_ = false;

    // The writer's own once it runs.
    bool failing_ = false;

    // Last: it runs on the members above.
    std::thread thread_;
};

} // namespace tavmesh::server
