#pragma once

#include <QThread>
#include <chrono>
#include <functional>
#include <memory>

class QObject;

namespace tavmesh::platform {

// The run loop of one Qt-started thread: the thread's Qt event loop, run on demand.
//
// Threads: `runFor` and `runUntil` run on the loop's own thread only (elsewhere they return at once);
// `post`, `wakeUp`, `perform` and `performOnMainThread` may be called from any thread, and the
// posted function runs on the loop's thread the next time that thread serves its loop (inside any
// wait, nested or not). Locks: the registry mutex of this file, a leaf lock that is never held while
// user code runs; running the loop takes no lock of its own.
//
// A RunLoop lives until its thread finishes; a pointer to one is valid while its thread runs
// (a `Thread` keeps its loop for its own lifetime). Loops exist once the application object does.
// A thread Qt did not start (a std::thread) gets a loop that can only poll: functions posted to it
// are dropped, since that thread never serves events.
class RunLoop {
public:
    using Clock = std::chrono::steady_clock;

    // Every wait runs its loop in slices of at most this long and checks its condition in between.
    static constexpr std::chrono::milliseconds kSlice{100};
    // A deadline that never comes.
    static constexpr Clock::time_point kDistantFuture = Clock::time_point::max();

    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // The loop of the calling thread, made on first use; null without an application object.
    static RunLoop* current();
    // The loop of the thread that made the application object; null without one.
    static RunLoop* main();
    // The loop of `thread` (made on first use, also before the thread starts); null for null or
    // without an application object.
    static RunLoop* forThread(QThread* thread);

    // Runs this loop for at most `duration`: timers, sockets and posted functions of this thread are
    // served meanwhile. May be called from inside a callback of the same loop. Returns false, doing
    // nothing, when called from another thread.
    bool runFor(std::chrono::milliseconds duration);

    // Runs this loop in slices of at most 0.1 s until `done()` answers true or `deadline` passes;
    // `done` is checked before the first slice and after every batch of events, so an answer that a
    // callback of this loop delivers is seen at once. Re-entrant. Returns `done()`.
    // On a thread Qt did not start there is no loop to run: the caller sleeps in slices instead.
    bool runUntil(const std::function<bool()>& done, Clock::time_point deadline);

    // Queues `fn` to run on this loop's thread; never runs it inline, even from that thread.
    void post(std::function<void()> fn);

    // Makes a wait of this loop re-check its condition now rather than at the end of its slice.
    void wakeUp();

    QThread* thread() const { return thread_; }
    // False on a thread Qt did not start: nothing posted or scheduled there would ever run.
    bool servesEvents() const { return anchor_ != nullptr; }
    bool isCurrent() const { return QThread::currentThread() == thread_; }

private:
    friend class Thread;
    explicit RunLoop(QThread* thread);
    static std::shared_ptr<RunLoop> sharedForThread(QThread* thread);

    QThread* thread_;
    // Lives on thread_: the context that posted functions are delivered to.
    std::unique_ptr<QObject> anchor_;
};

// Queues `fn` on `loop` without waiting; nothing happens for a null loop.
void perform(RunLoop* loop, std::function<void()> fn);
// Queues `fn` on the main thread's loop without waiting.
void performOnMainThread(std::function<void()> fn);

} // namespace tavmesh::platform
