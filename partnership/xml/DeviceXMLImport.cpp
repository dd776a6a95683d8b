/*
 * Makes the device through the manager for the part of its oid before the first "#"; a refused
 * creation makes it fail.
 */
#include "partnership/xml/DeviceXMLImport.h"

#include "partnership/PartnershipManager.h"
#include "partnership/model/Device.h"

namespace tavmesh {

DeviceXMLImport::DeviceXMLImport() : AnyXMLImport(QStringLiteral("DeviceXMLImport"), Device::kEntityName) {}

bool DeviceXMLImport::make(PartnershipManager& manager) {
    return finish(manager.createDeviceForUserID(ownerID()), importedDevice_);
}

} // namespace tavmesh
