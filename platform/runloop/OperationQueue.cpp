#include "platform/runloop/OperationQueue.h"

#include <QThreadPool>
#include <algorithm>

namespace tavmesh::platform {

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
        pool_->start(std::move(operation));
    }
}

} // namespace tavmesh::platform
