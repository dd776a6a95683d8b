#pragma once

#include <QHash>
#include <QString>
#include <mutex>

namespace tavmesh::server {

// How many of one kind of thing each user has under way, each user within a share of its own. Any
// thread; the mutex is a leaf.
class UserCounts {
public:
    explicit UserCounts(int maxPerUser) : maxPerUser_(maxPerUser) {}

    // Counts one more for the user; false (nothing counted) when the user has its share already.
    bool take(const QString& user);
    // One of the user's is over.
    void give(const QString& user);

private:
    const int maxPerUser_;
    std::mutex mutex_;
    QHash<QString, int> counts_;
};

} // namespace tavmesh::server
