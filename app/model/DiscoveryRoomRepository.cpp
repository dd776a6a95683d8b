/*
 * Passes a room's repository requests to the discovery manager, adding the fixed scope and the
 * lease. The manager is used without a check, so it must not be null.
 */
#include "app/model/DiscoveryRoomRepository.h"

#include "app/model/Room.h"
#include "discovery/DiscoveryManager.h"

namespace sondrel {

DiscoveryRoomRepository::DiscoveryRoomRepository(std::shared_ptr<tavmesh::DiscoveryManager> discovery)
    : discovery_(std::move(discovery)) {}

std::optional<tavmesh::ResourceDescriptionList>
DiscoveryRoomRepository::discover(const std::shared_ptr<tavmesh::ResourceDescription>& request) {
    return discovery_->discoverAllResources(request, 0, kScope);
}

QString DiscoveryRoomRepository::update(const std::shared_ptr<tavmesh::ResourceDescription>& entry) {
    // Updating asks for the same full lease as registering, so a room that keeps updating its
    // entry keeps it from running out.
    return discovery_->updateResource(entry, Room::leaseSeconds(), kScope, false);
}

QString DiscoveryRoomRepository::registerEntry(const std::shared_ptr<tavmesh::ResourceDescription>& entry) {
    return discovery_->registerResource(entry, Room::leaseSeconds(), kScope, false);
}

bool DiscoveryRoomRepository::unregister(const QString& uid) {
    return discovery_->unregisterResourceWithUID(uid);
}

} // namespace sondrel
