#include "platform/runloop/OperationQueue.h"

#include <QThreadPool>
#include <algorithm>
#include <vector>

namespace tavmesh::platform {

namespace {
// The end functions of the operation running on this worker; null outside an operation.
thread_local std::vector<std::function<void()>>* operationEnds = nullptr;
} // namespace

OperationQueue::OperationQueue(int maxConcurrent, const QString& name)
    : maxConcurrent_(std::max(1, maxConcurrent)), name_(name), pool_(std::make_unique<QThreadPool>()) {
    pool_->setObjectName(name_);
    pool_->setMaxThreadCount(maxConcurrent_);
}

OperationQueue::~OperationQueue() {
    pool_->waitForDone();
}

void OperationQueue::addOperation(std::function<void()> operation) {
    if (operation) {
        // Equal priorities: the pool hands operations out in the order they were added.
        pool_->start([operation = std::move(operation)] {
            std::vector<std::function<void()>> ends;
            operationEnds = &ends;
            operation();
            operationEnds = nullptr;
            for (const auto& fn : ends) {
                fn();
            }
        });
    }
}

bool OperationQueue::atOperationEnd(std::function<void()> fn) {
    if (operationEnds == nullptr || !fn) {
        return false;
    }
    operationEnds->push_back(std::move(fn));
    return true;
}

} // namespace tavmesh::platform
