#pragma once

#include "platform/runloop/RunLoop.h"

#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace tavmesh::platform {

// A named thread with its own run loop, started, cancelled and joined by its owner.
//
// Threads: the body runs on the new thread (a QThread, so it may wait and run timers); `start`,
// `cancel`, `join` and the accessors may be called from any thread. Without a body the thread serves
// its run loop until it is cancelled. `cancel` only sets a flag and wakes the loop: a body notices it
// with `isCancelled()`, and `runUntilCancelled()` returns at once. Locks: none of its own (atomics).
//
// The loop exists from construction, so functions posted to it before `start` run once the thread
// serves its loop; it ends when the thread finishes. The destructor cancels and joins a running
// thread; run on the thread itself (a body or a posted function dropping its owner) it only cancels,
// and the thread ends once its body or wait returns; its QThread is then deleted on the main thread.
class Thread {
public:
    explicit Thread(const QString& name, std::function<void()> body = {});
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts the thread once; later calls do nothing.
    void start();
    // Marks the thread cancelled and wakes its loop. Any thread.
    void cancel();
    // Waits until the body has returned, at most `timeout`; true when it has (or never started).
    bool join(std::chrono::milliseconds timeout = std::chrono::milliseconds::max());

    bool isCancelled() const { return cancelled_->load(); }
    bool isRunning() const;
    bool isFinished() const;
    const QString& name() const { return name_; }
    const std::shared_ptr<RunLoop>& runLoop() const { return runLoop_; }
    QThread* qThread() const { return thread_.get(); }

    // On this thread: serves the run loop until the thread is cancelled, even when this Thread is
    // destroyed meanwhile.
    void runUntilCancelled();

    // The Thread whose body is running on the calling thread, or null.
    static Thread* current();

private:
    void main();

    QString name_;
    std::function<void()> body_;
    // Shared with the thread's own wait, which may outlive this object.
    const std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> started_{false};
    std::unique_ptr<QThread> thread_;
    std::shared_ptr<RunLoop> runLoop_;
};

} // namespace tavmesh::platform
