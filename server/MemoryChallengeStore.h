#pragma once

#include "server/ChallengeStore.h"

#include <QHash>
#include <mutex>

namespace tavmesh::server {

// Challenges in memory, at most kMaxChallenges at once: the expired ones go first, then the
// oldest, so unanswered challenges cannot fill the memory.
class MemoryChallengeStore : public ChallengeStore {
public:
    static constexpr qsizetype kMaxChallenges = 10000;

    void put(const QString& challenge, const QString& userName, Clock::time_point expiry) override;
    std::optional<QString> take(const QString& challenge, Clock::time_point now) override;
    qsizetype size() const;

private:
    struct Entry {
        QString userName;
        Clock::time_point expiry;
    };
    void makeRoom(Clock::time_point now);
    mutable std::mutex mutex_;
    QHash<QString, Entry> entries_;
};

} // namespace tavmesh::server
