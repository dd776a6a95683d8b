/*
 * Matches replies to callers blocked on a synchronous request. setPendingRequest() stores a shared
 * placeholder under the id and has to come before the reply can, since it overwrites what the id
 * holds. addPendingResponse() puts the reply in its place and wakes the loop that wait()
 * registered, and waitPendingResponseForMessage() takes it out. Ended ids go into a set for lookup
 * and a queue for age, which change together under mutex_.
 */
#include "communication/PendingRequestTable.h"

#include <atomic>

namespace tavmesh {

namespace {

constexpr auto kClassName = "PendingRequestTable";
constexpr auto kAddFunction = "-[PendingRequestTable addPendingResponse:]";
constexpr auto kLateDropped = "Response for ended synchronous request %1 dropped";

// One value for all tables, atomic because waiting threads read it without a common lock.
std::atomic<std::chrono::milliseconds::rep> deadlineMs{30000};

} // namespace

std::chrono::milliseconds PendingRequestTable::deadline() {
    return std::chrono::milliseconds(deadlineMs.load());
}

void PendingRequestTable::setDeadline(std::chrono::milliseconds deadline) {
    deadlineMs.store(deadline.count());
}

PendingRequestTable::PendingRequestTable()
    : log_(TavLogger::getLogFor(QLatin1String(kClassName))), bogusPacket_(std::make_shared<NetworkMessage>()) {}

void PendingRequestTable::setPendingRequest(const QString& id) {
    std::lock_guard lock(mutex_);
    requestsTable_.insert(id, bogusPacket_);
    // An id used again is a new request.
    if (ended_.remove(id)) {
        endedOrder_.removeOne(id);
    }
}

bool PendingRequestTable::isPendingRequest(const QString& id) const {
    std::lock_guard lock(mutex_);
    return requestsTable_.contains(id) || ended_.contains(id);
}

void PendingRequestTable::rememberEndedLocked(const QString& id) {
    if (ended_.contains(id)) {
        return;
    }
    // With 256 ids remembered, the next one pushes out the oldest, whose late reply is then no
    // longer recognised.
    if (endedOrder_.size() >= kMaxEndedRequests) {
        ended_.remove(endedOrder_.dequeue());
    }
    ended_.insert(id);
    endedOrder_.enqueue(id);
}

qsizetype PendingRequestTable::heldEntries() const {
    std::lock_guard lock(mutex_);
    return requestsTable_.size();
}

void PendingRequestTable::addPendingResponse(const std::shared_ptr<NetworkMessage>& response) {
    if (!response) {
        return;
    }
    const QString id = response->msgID();
    std::lock_guard lock(mutex_);
    if (ended_.contains(id)) {
        log_->debugMessage(QString::fromLatin1(kLateDropped).arg(id), kAddFunction);
        return;
    }
    log_->debugMessage(QStringLiteral(" added response for synchrohous request %1").arg(id), kAddFunction);
    requestsTable_.insert(id, response);
    // A wait on this very thread sees the reply after the current batch of events anyway.
    if (const auto waiter = waiters_.value(id); waiter && !waiter->isCurrent()) {
        waiter->wakeUp();
    }
}

bool PendingRequestTable::isWaiting(const QString& id) const {
    std::lock_guard lock(mutex_);
    // An id without an entry gives a null pointer, which differs from the placeholder, so a wait
    // for an unmarked or removed id ends at once.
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
    // mutex_ must be free here: the condition locks it through isWaiting(), and the thread
    // bringing the reply needs it to store.
    loop->runUntil([this, &id] { return !isWaiting(id); }, platform::RunLoop::Clock::now() + deadline());
    std::lock_guard lock(mutex_);
    waiters_.remove(id);
}

std::shared_ptr<NetworkMessage> PendingRequestTable::waitPendingResponseForMessage(const QString& id) {
    wait(id);
    std::lock_guard lock(mutex_);
    const auto entry = requestsTable_.constFind(id);
    if (entry == requestsTable_.constEnd()) {
        return nullptr;
    }
    // The placeholder still being there means the deadline passed. The reply is copied out first
    // because erasing invalidates the iterator.
    std::shared_ptr<NetworkMessage> reply = entry.value() == bogusPacket_ ? nullptr : entry.value();
    requestsTable_.erase(entry);
    rememberEndedLocked(id);
    return reply;
}

void PendingRequestTable::unsetPendingRequest(const QString& id) {
    std::lock_guard lock(mutex_);
    if (requestsTable_.remove(id)) {
        rememberEndedLocked(id);
    }
}

void PendingRequestTable::terminate() {
    std::lock_guard lock(mutex_);
    requestsTable_.clear();
    ended_.clear();
    endedOrder_.clear();
}

} // namespace tavmesh
