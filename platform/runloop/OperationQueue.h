#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <memory>

class QThreadPool;

namespace tavmesh::platform {

// A bounded pool of Qt-started worker threads: operations are handed out in the order they were
// added, at most `maxConcurrent` run at once, and they may finish in any order. The workers carry
// the queue's name.
//
// Threads: `addOperation` from any thread; operations run on the pool's workers, each of which may
// wait with its own run loop. Locks: the pool's internal lock only, never held while an operation
// runs. The destructor waits for every queued and running operation, so an operation must not wait
// for the thread that destroys its queue.
class OperationQueue {
public:
    explicit OperationQueue(int maxConcurrent, const QString& name = QString());
    ~OperationQueue();
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    void addOperation(std::function<void()> operation);

    // Waits at most `timeout` for every queued and running operation; true when none is left.
    // Inside an operation (of any queue) it does not wait, since it might wait for itself.
    bool waitForDone(std::chrono::milliseconds timeout);

    // Inside an operation: `fn` runs on the same worker right after the operation returns (for what
    // the operation left behind on a thread that serves no events until its next operation waits).
    // False, and `fn` is dropped, on any other thread.
    static bool atOperationEnd(std::function<void()> fn);

    int maxConcurrent() const { return maxConcurrent_; }
    const QString& name() const { return name_; }

private:
    int maxConcurrent_;
    QString name_;
    std::unique_ptr<QThreadPool> pool_;
};

} // namespace tavmesh::platform
