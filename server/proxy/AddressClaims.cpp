/*
 * Keeps which user holds which address, with byte totals in all and per user that change along
 * with the table. claim() adds or renews a claim and expire() is what removes one, so a claim past
 * its lifetime still binds until expire() runs. The mutex is not recursive, so no method here may
 * call another that locks it.
 */
#include "server/proxy/AddressClaims.h"

#include <algorithm>

namespace tavmesh::server {

AddressClaims::Outcome AddressClaims::claim(const QString& address, const QString& user, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const auto it = claims_.find(address);
    if (it != claims_.end()) {
        if (it->user != user) {
            return Outcome::Foreign;
        }
        // Another thread may have got the lock first with a later time; the last use must not move
        // back.
        it->lastUse = std::max(it->lastUse, now);
        return Outcome::Claimed;
    }
    // An address of 20 characters costs 20 * 2 + 96 = 136 bytes, so the default share of 1048576
    // bytes holds 7710 such claims.
    const qint64 cost = claimCost(address);
    qint64& own = bytesByUser_[user];
    if (bytes_ + cost > limits_.maxBytes || own + cost > limits_.maxBytesPerUser) {
        // A zero total is the entry operator[] has just made; without the removal, refused users
        // would pile up in the map.
        if (own == 0) {
            bytesByUser_.remove(user);
        }
        return Outcome::Full;
    }
    own += cost;
    bytes_ += cost;
    claims_.insert(address, Claim{user, now});
    return Outcome::Claimed;
}

std::optional<QString> AddressClaims::holder(const QString& address) const {
    std::lock_guard lock(mutex_);
    const auto it = claims_.constFind(address);
    if (it == claims_.constEnd()) {
        return std::nullopt;
    }
    return it->user;
}

int AddressClaims::expire(const QSet<QString>& inUse, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    int gone = 0;
    for (auto it = claims_.begin(); it != claims_.end();) {
        if (inUse.contains(it.key())) {
            it->lastUse = std::max(it->lastUse, now);
            ++it;
            continue;
        }
        if (now - it->lastUse < limits_.lifetime) {
            ++it;
            continue;
        }
        const qint64 cost = claimCost(it.key());
        bytes_ -= cost;
        // Must come before the erase below, which ends the claim whose user is read here.
        const auto user = bytesByUser_.find(it->user);
        if (user != bytesByUser_.end() && (*user -= cost) <= 0) {
            bytesByUser_.erase(user);
        }
        it = claims_.erase(it);
        ++gone;
    }
    return gone;
}

void AddressClaims::renew(const QSet<QString>& inUse, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    for (const QString& address : inUse) {
        const auto it = claims_.find(address);
        if (it != claims_.end()) {
            it->lastUse = std::max(it->lastUse, now);
        }
    }
}

int AddressClaims::size() const {
    std::lock_guard lock(mutex_);
    return int(claims_.size());
}

qint64 AddressClaims::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

} // namespace tavmesh::server
