#pragma once

#include "app/model/RoomServices.h"

#include <memory>

namespace tavmesh {
class DiscoveryManager;
}

namespace sondrel {

// Rooms in the remote repository through the discovery manager: one synchronous request each,
// scope 2, a lease of Room::leaseSeconds() (120 s), never local.
class DiscoveryRoomRepository : public RoomRepository {
public:
    static constexpr int kScope = 2;

    explicit DiscoveryRoomRepository(std::shared_ptr<tavmesh::DiscoveryManager> discovery);

    std::optional<tavmesh::ResourceDescriptionList>
    discover(const std::shared_ptr<tavmesh::ResourceDescription>& request) override;
    QString update(const std::shared_ptr<tavmesh::ResourceDescription>& entry) override;
    QString registerEntry(const std::shared_ptr<tavmesh::ResourceDescription>& entry) override;
    bool unregister(const QString& uid) override;

private:
    const std::shared_ptr<tavmesh::DiscoveryManager> discovery_;
};

} // namespace sondrel
