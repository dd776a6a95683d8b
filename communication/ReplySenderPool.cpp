/*
 * Keeps idle senders for reuse, at most one per requester. A caller takes a sender out, which
 * makes it the sole holder in the pool's eyes, and gives it back after use. Expiry has no timer
 * here: each take and giveBack first sweeps out what sat idle too long. Senders leave the map
 * under the mutex but are stopped after its release, so a slow stop holds up no other caller.
 */
#include "communication/ReplySenderPool.h"

#include "communication/TavReceiverSender.h"

#include <QList>

namespace tavmesh {

namespace {

void stopEach(const QList<std::shared_ptr<TavReceiverSender>>& senders) {
    for (const auto& sender : senders) {
        sender->stopSender();
    }
}

} // namespace

QList<std::shared_ptr<TavReceiverSender>> ReplySenderPool::takeExpiredLocked(Clock::time_point now) {
    QList<std::shared_ptr<TavReceiverSender>> expired;
    for (auto it = idle_.begin(); it != idle_.end();) {
        // Reaching kIdle exactly already counts as expired.
        if (now - it->since >= kIdle) {
            expired.append(std::move(it->sender));
            it = idle_.erase(it);
        } else {
            ++it;
        }
    }
    return expired;
}

std::shared_ptr<TavReceiverSender> ReplySenderPool::take(const QString& requester) {
    std::shared_ptr<TavReceiverSender> taken;
    QList<std::shared_ptr<TavReceiverSender>> expired;
    {
        std::lock_guard lock(mutex_);
        // Sweeping before the lookup means an expired sender is never handed out; the requester
        // then gets null.
        expired = takeExpiredLocked(Clock::now());
        const auto it = idle_.find(requester);
        if (it != idle_.end()) {
            taken = std::move(it->sender);
            idle_.erase(it);
        }
    }
    stopEach(expired);
    return taken;
}

void ReplySenderPool::giveBack(const QString& requester, std::shared_ptr<TavReceiverSender> sender) {
    if (!sender) {
        return;
    }
    QList<std::shared_ptr<TavReceiverSender>> surplus;
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        // The sweep also frees places before the kMaxKept check below.
        surplus = takeExpiredLocked(now);
        const auto it = idle_.find(requester);
        if (it != idle_.end()) {
            // Two replies to one requester at once: one sender is kept.
            surplus.append(std::move(sender));
            it->since = now;
        } else if (idle_.size() >= kMaxKept) {
            surplus.append(std::move(sender));
        } else {
            idle_.insert(requester, Idle{std::move(sender), now});
        }
    }
    stopEach(surplus);
}

// Does not close the pool: a later giveBack fills it again, and senders currently taken out are
// not stopped.
void ReplySenderPool::stopAll() {
    QList<std::shared_ptr<TavReceiverSender>> all;
    {
        std::lock_guard lock(mutex_);
        for (auto& entry : idle_) {
            all.append(std::move(entry.sender));
        }
        idle_.clear();
    }
    stopEach(all);
}

qsizetype ReplySenderPool::size() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

} // namespace tavmesh
