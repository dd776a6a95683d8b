/*
 * Keeps each challenge with its user and expiry in entries_, and each user's challenges, in the
 * order they were put, in byUser_; remove() takes from both so that they stay in step. put() makes
 * room by dropping challenges rather than refusing, and take() uses one up. The public methods
 * lock, and the private helpers rely on that lock.
 */
#include "server/store/MemoryChallengeStore.h"

namespace tavmesh::server {

void MemoryChallengeStore::put(const QString& challenge, const QString& userName, Clock::time_point expiry) {
    std::lock_guard lock(mutex_);
    remove(challenge);
    // A copy, since remove() below changes the user's list; its first is the one put longest ago.
    const QStringList held = byUser_.value(userName);
    if (held.size() >= kMaxChallengesPerUser) {
        remove(held.first());
    }
    if (entries_.size() >= kMaxChallenges) {
        makeRoom(Clock::now());
    }
    entries_.insert(challenge, Entry{userName, expiry});
    byUser_[userName].append(challenge);
}

std::optional<QString> MemoryChallengeStore::take(const QString& challenge, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.constFind(challenge);
    if (it == entries_.constEnd()) {
        return std::nullopt;
    }
    const Entry entry = it.value();
    // Removed before the expiry is checked, so an expired challenge is used up too.
    remove(challenge);
    if (entry.expiry <= now) {
        return std::nullopt;
    }
    return entry.userName;
}

qsizetype MemoryChallengeStore::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void MemoryChallengeStore::remove(const QString& challenge) {
    const auto it = entries_.constFind(challenge);
    if (it == entries_.constEnd()) {
        return;
    }
    const auto user = byUser_.find(it->userName);
    if (user != byUser_.end()) {
        user->removeOne(challenge);
        if (user->isEmpty()) {
            byUser_.erase(user);
        }
    }
    entries_.erase(it);
}

void MemoryChallengeStore::makeRoom(Clock::time_point now) {
    // Collected first because remove() would change entries_ during the iteration.
    QStringList expired;
    for (auto it = entries_.cbegin(); it != entries_.cend(); ++it) {
        if (it->expiry <= now) {
            expired.append(it.key());
        }
    }
    for (const QString& challenge : expired) {
        remove(challenge);
    }
    if (entries_.size() < kMaxChallenges) {
        return;
    }
    auto oldest = entries_.cbegin();
    for (auto it = entries_.cbegin(); it != entries_.cend(); ++it) {
        if (it->expiry < oldest->expiry) {
            oldest = it;
        }
    }
    // Still full without the expired ones, so the challenge closest to expiring goes.
    remove(QString(oldest.key()));
}

} // namespace tavmesh::server
