#pragma once

#include "discovery/ResourceDescription.h"

#include <QString>
#include <memory>
#include <mutex>

namespace tavmesh {

// One entry of the discovery store: a leased description with its registering user.
class ResourceContainer {
public:
    ResourceContainer() = default;
    ResourceContainer(const ResourceContainer&) = delete;
    ResourceContainer& operator=(const ResourceContainer&) = delete;

    // The stored description itself (shared, never copied on reading).
    std::shared_ptr<ResourceDescription> res() const;
    // Stores a copy of the description (its parameter objects stay shared). Replacing one counts
    // as a change of a watched uid: a store may have filed the entry by the one before.
    void setRes(const std::shared_ptr<ResourceDescription>& res);

    // Remaining lease in seconds.
    qint32 durationSeconds() const;
    void setDurationSeconds(qint32 seconds);

    bool isLocal() const;
    void setIsLocal(bool isLocal);

    QString userID() const;
    void setUserID(const QString& userID);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<ResourceDescription> res_;
    bool hadRes_ = false;
    qint32 durationSeconds_ = 0;
    bool isLocal_ = false;
    QString userID_;
};

} // namespace tavmesh
