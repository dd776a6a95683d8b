#include "communication/PendingRequestTable.h"

#include <atomic>
#include <utility>

namespace tavmesh {

namespace {

constexpr auto kClassName = "PendingRequestTable";
constexpr auto kAddFunction = "-[PendingRequestTable addPendingResponse:]";

std::atomic<std::chrono::milliseconds::rep> deadlineMs{30000};

} // namespace

std::chrono::milliseconds PendingRequestTable::deadline() {
    return std::chrono::milliseconds(deadlineMs.load());
}

void PendingRequestTable::setDeadline(std::chrono::milliseconds deadline) {
    deadlineMs.store(deadline.count());
}

PendingRequestTable::PendingRequestTable()
    : log_(TavLogger::getLogFor(QLatin1String(kClassName))), bogusPacket_(std::make_shared<NetworkMessage>()),
      answered_(std::make_shared<NetworkMessage>()) {}

void PendingRequestTable::setPendingRequest(const QString& id) {
    std::lock_guard lock(mutex_);
    requestsTable_.insert(id, bogusPacket_);
}

bool PendingRequestTable::isPendingRequest(const QString& id) const {
    std::lock_guard lock(mutex_);
    return requestsTable_.contains(id);
}

void PendingRequestTable::addPendingResponse(const std::shared_ptr<NetworkMessage>& response) {
    if (!response) {
        return;
    }
    const QString id = response->msgID();
    log_->debugMessage(QStringLiteral(" added response for synchrohous request %1").arg(id), kAddFunction);
    std::lock_guard lock(mutex_);
    requestsTable_.insert(id, response);
    // A wait on this very thread sees the reply after the current batch of events anyway.
    if (const auto waiter = waiters_.value(id); waiter && !waiter->isCurrent()) {
        waiter->wakeUp();
    }
}

bool PendingRequestTable::isWaiting(const QString& id) const {
    std::lock_guard lock(mutex_);
    return requestsTable_.value(id) == bogusPacket_;
}

void PendingRequestTable::wait(const QString& id) {
    const auto loop = platform::RunLoop::current();
    if (loop == nullptr) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        waiters_.insert(id, loop);
    }
    loop->runUntil([this, &id] { return !isWaiting(id); }, platform::RunLoop::Clock::now() + deadline());
    std::lock_guard lock(mutex_);
    waiters_.remove(id);
}

std::shared_ptr<NetworkMessage> PendingRequestTable::waitPendingResponseForMessage(const QString& id) {
    wait(id);
    std::lock_guard lock(mutex_);
    auto entry = requestsTable_.find(id);
    if (entry == requestsTable_.end() || *entry == bogusPacket_ || *entry == answered_) {
        return nullptr;
    }
    // The entry stays, so that the id still counts as a synchronous request's, but the reply's
    // payload is not held for the sender's whole life once its caller has it.
    return std::exchange(*entry, answered_);
}

void PendingRequestTable::unsetPendingRequest(const QString& id) {
    std::lock_guard lock(mutex_);
    requestsTable_.remove(id);
}

void PendingRequestTable::terminate() {
    std::lock_guard lock(mutex_);
    requestsTable_.clear();
}

} // namespace tavmesh
