#pragma once

#include <QString>
#include <QThread>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

class QObject;

namespace tavmesh::platform {

class WaitSlices;

// The run loop of one Qt-started thread: the thread's Qt event loop, run on demand.
//
// Handles: a loop is handed out as a `std::shared_ptr<RunLoop>`, and whoever keeps a loop beyond
// one call keeps that handle (never a raw pointer, never the QThread). The handle stays valid after
// the thread has ended: the loop then says `hasEnded()`, `post` drops the function and logs that once
// per loop, `wakeUp` does nothing, and the waits return at once. Nothing posted before the end and not
// yet run is run later: it is destroyed on the ending thread.
//
// Threads: `runFor` and `runUntil` run on the loop's own thread only (elsewhere they return at once);
// `post`, `wakeUp`, `perform` and `performOnMainThread` may be called from any thread, and the
// posted function runs on the loop's thread the next time that thread serves its loop (inside any
// wait, nested or not). Locks: the registry mutex of this file and each loop's own mutex, leaf locks
// never held while user code runs; running the loop takes no lock of its own.
//
// Loops exist once the application object does; the main thread's loop ends when that object is
// destroyed. A thread Qt did not start (a std::thread) gets a loop that can only poll: functions
// posted to it are dropped, since that thread never serves events.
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
    static std::shared_ptr<RunLoop> current();
    // The loop of the thread that made the application object; null without one.
    static std::shared_ptr<RunLoop> main();
    // The loop of `thread`, made on first use, also before the thread starts; a loop that has ended
    // for a thread that has finished; null for null or without an application object.
    static std::shared_ptr<RunLoop> forThread(QThread* thread);

    // Runs this loop for at most `duration`: timers, sockets and posted functions of this thread are
    // served meanwhile. May be called from inside a callback of the same loop. Returns false, doing
    // nothing, when called from another thread.
    bool runFor(std::chrono::milliseconds duration);

    // Runs this loop in slices of at most 0.1 s until `done()` answers true or `deadline` passes;
    // `done` is checked before the first slice and after every batch of events, so an answer that a
    // callback of this loop delivers is seen at once. Re-entrant. Returns `done()`.
    // On a thread Qt did not start there is no loop to run: the caller sleeps in slices instead.
    bool runUntil(const std::function<bool()>& done, Clock::time_point deadline);

    // Queues `fn` to run on this loop's thread; never runs it inline, even from that thread. False
    // when the thread has ended or never serves events: `fn` is then destroyed at once, unrun.
    bool post(std::function<void()> fn);

    // Makes a wait of this loop re-check its condition now rather than at the end of its slice.
    void wakeUp();

    // True once the loop's thread has finished (or was destroyed, or the application object went).
    bool hasEnded() const;
    // The loop's thread; null once it has ended.
    QThread* thread() const { return thread_.load(); }
    // False on a thread Qt did not start, and once the thread has ended: nothing posted or scheduled
    // there would ever run.
    bool servesEvents() const;
    bool isCurrent() const { return QThread::currentThread() == thread_.load(); }

private:
    friend class Timer;
    friend class TcpSocket;
    explicit RunLoop(QThread* thread);
    // On the ending thread (or the one destroying a thread that never ran): drops what was posted.
    void end();
    static void endMainLoop();
    bool enqueue(std::function<void()>& fn, bool reportLate);
    // A QObject living on the loop's thread, deleted when the thread ends: the parent for objects
    // of that thread which must go with it. Loop thread only; null once ended.
    QObject* context() const;
    // The slice timers of this thread's waits, made on the first wait; null once ended. Loop
    // thread only.
    WaitSlices* waitSlices();

    std::atomic<QThread*> thread_;
    const QString threadName_;
    mutable std::mutex mutex_; // guards anchor_, slices_ and ended_
    // Lives on the thread: the context that posted functions are delivered to.
    std::unique_ptr<QObject> anchor_;
    // A child of the anchor, deleted with it.
    WaitSlices* slices_ = nullptr;
    bool ended_ = false;
    std::atomic<bool> reportedLate_{false};
};

// Queues `fn` on `loop` without waiting; false, doing nothing, for a null or ended loop.
bool perform(const std::shared_ptr<RunLoop>& loop, std::function<void()> fn);
// Queues `fn` on the main thread's loop without waiting.
bool performOnMainThread(std::function<void()> fn);

} // namespace tavmesh::platform
