#include "platform/runloop/OperationQueue.h"

#include "platform/runloop/RaceAnnotations.h"

#include <QRunnable>
#include <QThreadPool>
#include <algorithm>
#include <climits>
#include <vector>

namespace tavmesh::platform {

namespace {
// The end functions of the operation running on this worker; null outside an operation.
thread_local std::vector<std::function<void()>>* operationEnds = nullptr;

// One operation as the pool runs it (deleted by the pool once run).
class Operation : public QRunnable {
public:
    Operation(std::function<void()> operation, const void* done) : operation_(std::move(operation)), done_(done) {}
    void run() override {
        takeOver(this);
        std::vector<std::function<void()>> ends;
        operationEnds = &ends;
        operation_();
        operationEnds = nullptr;
        for (const auto& fn : ends) {
            fn();
        }
        // What the operation did comes before the end of the queue's wait for it.
        handOff(done_);
    }

private:
    std::function<void()> operation_;
    const void* done_;
};
} // namespace

OperationQueue::OperationQueue(int maxConcurrent, const QString& name)
    : maxConcurrent_(std::max(1, maxConcurrent)), name_(name), pool_(std::make_unique<QThreadPool>()) {
    pool_->setObjectName(name_);
    pool_->setMaxThreadCount(maxConcurrent_);
}

OperationQueue::~OperationQueue() {
    pool_->waitForDone();
    takeOver(&pool_);
}

void OperationQueue::addOperation(std::function<void()> operation) {
    if (operation) {
        // Made whole before it is handed off: the pool's queue is Qt's, and race checks see the
        // hand-off only through these marks.
        auto* runnable = new Operation(std::move(operation), &pool_);
        handOff(runnable);
        // Equal priorities: the pool hands operations out in the order they were added.
        pool_->start(runnable);
    }
}

bool OperationQueue::waitForDone(std::chrono::milliseconds timeout) {
    if (operationEnds != nullptr) {
        return false;
    }
    if (!pool_->waitForDone(int(std::min<std::chrono::milliseconds::rep>(timeout.count(), INT_MAX)))) {
        return false;
    }
    takeOver(&pool_);
    return true;
}

bool OperationQueue::atOperationEnd(std::function<void()> fn) {
    if (operationEnds == nullptr || !fn) {
        return false;
    }
    operationEnds->push_back(std::move(fn));
    return true;
}

} // namespace tavmesh::platform
