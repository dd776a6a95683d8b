/*
 * Keeps pending login challenges with their user and expiry under one mutex. take removes the
 * entry it finds, so a challenge works once, and put makes room when the table is full.
 */
#include "server/MemoryChallengeStore.h"

namespace tavmesh::server {

void MemoryChallengeStore::put(const QString& challenge, const QString& userName, Clock::time_point expiry) {
    std::lock_guard lock(mutex_);
    if (!entries_.contains(challenge) && entries_.size() >= kMaxChallenges) {
        makeRoom(Clock::now());
    }
    entries_.insert(challenge, Entry{userName, expiry});
}

std::optional<QString> MemoryChallengeStore::take(const QString& challenge, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.constFind(challenge);
    if (it == entries_.constEnd()) {
        return std::nullopt;
    }
    // Copied because erasing destroys the entry. An expired challenge is removed as well, but
    // yields no user.
    const Entry entry = it.value();
    entries_.erase(it);
    if (entry.expiry <= now) {
        return std::nullopt;
    }
    return entry.userName;
}

qsizetype MemoryChallengeStore::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// Needs the mutex held. If nothing has expired, a full scan finds the entry with the earliest
// expiry and drops it.
void MemoryChallengeStore::makeRoom(Clock::time_point now) {
    entries_.removeIf([now](const auto& item) { return item.value().expiry <= now; });
    if (entries_.size() < kMaxChallenges) {
        return;
    }
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it.value().expiry < oldest.value().expiry) {
            oldest = it;
        }
    }
    entries_.erase(oldest);
}

} // namespace tavmesh::server
