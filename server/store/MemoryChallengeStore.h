#pragma once

#include "server/store/ChallengeStore.h"

#include <QHash>
#include <QStringList>
#include <mutex>

namespace tavmesh::server {

// Challenges in memory. Challenges are asked for without a login, so both the number per user name
// and the whole are bounded: a user's oldest challenge makes room for that user's next one, and a
// full store drops the expired ones, then the oldest. A flood of requests for a few names therefore
// does not evict the challenges of the others.
class MemoryChallengeStore : public ChallengeStore {
public:
    static constexpr qsizetype kMaxChallenges = 10000;
    static constexpr qsizetype kMaxChallengesPerUser = 4;

    void put(const QString& challenge, const QString& userName, Clock::time_point expiry) override;
    std::optional<QString> take(const QString& challenge, Clock::time_point now) override;
    qsizetype size() const;

private:
    struct Entry {
        QString userName;
        Clock::time_point expiry;
    };
    // Under the lock.
    void makeRoom(Clock::time_point now);
    void remove(const QString& challenge);

    mutable std::mutex mutex_;
    QHash<QString, Entry> entries_;
    // Each user's challenges, oldest first.
    QHash<QString, QStringList> byUser_;
};

} // namespace tavmesh::server
