/*
 * Counts per user under a mutex, where each successful take() is to be matched by one give() and a
 * count back at zero loses its entry.
 */
#include "server/shares/UserCounts.h"

namespace tavmesh::server {

bool UserCounts::take(const QString& user) {
    std::lock_guard lock(mutex_);
    int& count = counts_[user];
    if (count >= maxPerUser_) {
        // With a limit of zero the lookup above has just made this entry.
        if (count == 0) {
            counts_.remove(user);
        }
        return false;
    }
    ++count;
    return true;
}

void UserCounts::give(const QString& user) {
    std::lock_guard lock(mutex_);
    const auto it = counts_.find(user);
    if (it != counts_.end() && --it.value() <= 0) {
        counts_.erase(it);
    }
}

} // namespace tavmesh::server
