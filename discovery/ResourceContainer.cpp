/*
 * Guards one store entry with a mutex and keeps its description apart from the caller's by storing
 * a copy.
 */
#include "discovery/ResourceContainer.h"

#include <utility>

namespace tavmesh {

std::shared_ptr<ResourceDescription> ResourceContainer::res() const {
    std::lock_guard lock(mutex_);
    return res_;
}

void ResourceContainer::setRes(const std::shared_ptr<ResourceDescription>& res) {
    // Copied before the lock is taken, since copy() locks the description's own mutex and the two
    // need not be held together.
    std::shared_ptr<ResourceDescription> stored = res ? res->copy() : nullptr;
    bool replaced = false;
    {
        std::lock_guard lock(mutex_);
        res_ = std::move(stored);
        // True from the second call on, even if the first one stored null; the first call fills a
        // new entry and is not counted.
        replaced = std::exchange(hadRes_, true);
    }
    if (replaced) {
        ResourceDescription::countWatchedUidChange();
    }
}

qint32 ResourceContainer::durationSeconds() const {
    std::lock_guard lock(mutex_);
    return durationSeconds_;
}

void ResourceContainer::setDurationSeconds(qint32 seconds) {
    std::lock_guard lock(mutex_);
    durationSeconds_ = seconds;
}

bool ResourceContainer::isLocal() const {
    std::lock_guard lock(mutex_);
    return isLocal_;
}

void ResourceContainer::setIsLocal(bool isLocal) {
    std::lock_guard lock(mutex_);
    isLocal_ = isLocal;
}

QString ResourceContainer::userID() const {
    std::lock_guard lock(mutex_);
    return userID_;
}

void ResourceContainer::setUserID(const QString& userID) {
    std::lock_guard lock(mutex_);
    userID_ = userID;
}

} // namespace tavmesh
