#pragma once

#include <QString>
#include <chrono>
#include <optional>

namespace tavmesh::server {

// The challenges of certificate logins under way. Each challenge is for one user and is taken
// at most once.
class ChallengeStore {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~ChallengeStore() = default;
    virtual void put(const QString& challenge, const QString& userName, Clock::time_point expiry) = 0;
    // Removes the challenge and answers its user, or nothing when it is unknown or expired.
    virtual std::optional<QString> take(const QString& challenge, Clock::time_point now) = 0;
};

} // namespace tavmesh::server
