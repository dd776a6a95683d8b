/*
 * Counts failed logins in two bounded tables, one by source address and one by name, and decides
 * from them whether the next attempt is checked. Callers ask admits() first and report a wrong
 * password with failed(). Both take the one mutex, since the tables have no locking of their own.
 * Counts go away only when their window ends or a full table needs room; a good login does not
 * clear them.
 */
#include "server/login/LoginThrottle.h"

#include "server/http/SourceAddress.h"

namespace tavmesh::server {

LoginThrottle::LoginThrottle() : LoginThrottle(Limits{}, Clock::now) {}

// Tables hold at least one entry, so making room in a full one always has something to remove.
LoginThrottle::LoginThrottle(Limits limits, Now now)
    : limits_(limits), now_(std::move(now)), addresses_(std::max<qsizetype>(1, limits.maxAddresses)),
      names_(std::max<qsizetype>(1, limits.maxNames)) {}

bool LoginThrottle::admits(const QString& name, const QString& address) {
    const Clock::time_point now = now_();
    const QString source = SourceAddress::of(address);
    std::lock_guard lock(mutex_);
    const int fromAddress = addresses_.failures(source, now);
    if (fromAddress >= limits_.maxFailuresPerAddress) {
        return false;
    }
    // With the default limits and 20 failures on the name, an address with 1 to 4 failures is
    // refused, while one with none still gets through.
    return fromAddress == 0 || name.isNull() || names_.failures(name, now) < limits_.maxFailuresPerName;
}

LoginThrottle::Started LoginThrottle::failed(const QString& name, const QString& address) {
    const Clock::time_point now = now_();
    const QString source = SourceAddress::of(address);
    std::lock_guard lock(mutex_);
    Started started;
    started.addressHeld = addresses_.add(source, now, limits_.window) == limits_.maxFailuresPerAddress;
    if (!name.isNull()) {
        started.nameHeld = names_.add(name, now, limits_.window) == limits_.maxFailuresPerName;
    }
    return started;
}

int LoginThrottle::Table::failures(const QString& key, Clock::time_point now) const {
    const auto it = entries_.constFind(key);
    return it == entries_.constEnd() || it->windowEnd <= now ? 0 : it->failures;
}

int LoginThrottle::Table::add(const QString& key, Clock::time_point now, std::chrono::seconds window) {
    forgetEnded(now);
    const auto it = entries_.find(key);
    if (it != entries_.end()) {
        // The window is not extended: with 60 s, failures at 0 s and 50 s both lapse at 60 s.
        return ++it->failures;
    }
    if (entries_.size() >= maxEntries_) {
        forgetOldest();
    }
    const Clock::time_point windowEnd = now + window;
    entries_.insert(key, Entry{1, windowEnd});
    order_.emplace_back(key, windowEnd);
    return 1;
}

void LoginThrottle::Table::forgetEnded(Clock::time_point now) {
    while (!order_.empty() && order_.front().second <= now) {
        eraseIfCurrent(order_.front());
        order_.pop_front();
    }
}

void LoginThrottle::Table::forgetOldest() {
    while (!order_.empty()) {
        const bool erased = eraseIfCurrent(order_.front());
        order_.pop_front();
        if (erased) {
            return;
        }
    }
}

bool LoginThrottle::Table::eraseIfCurrent(const std::pair<QString, Clock::time_point>& item) {
    const auto it = entries_.find(item.first);
    if (it == entries_.end() || it->windowEnd != item.second) {
        return false;
    }
    entries_.erase(it);
    return true;
}

} // namespace tavmesh::server
