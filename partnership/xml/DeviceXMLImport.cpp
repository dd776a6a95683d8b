#include "partnership/xml/DeviceXMLImport.h"

#include "partnership/PartnershipManager.h"
#include "partnership/model/Device.h"

namespace tavmesh {

DeviceXMLImport::DeviceXMLImport() : AnyXMLImport(QStringLiteral("DeviceXMLImport"), Tags::kDevice) {}

bool DeviceXMLImport::take(const QString& element, const QString& value) {
    if (element == Tags::kUserProvidedName) {
        userProvidedName = value;
    } else if (element == Tags::kManufacturer) {
        manufacturer = value;
    } else if (element == Tags::kModel) {
        model = value;
    } else if (element == Tags::kDevConnectivity) {
        devConnectivity = integer(value);
    } else if (element == Tags::kDevType) {
        devType = integer(value);
    } else {
        return false;
    }
    return true;
}

bool DeviceXMLImport::make(PartnershipManager& manager) {
    auto object = manager.createDeviceForUserID(ownerID());
    if (!object) {
        return false;
    }
    restore(*object);
    object->setUserProvidedName(userProvidedName);
    object->setManufacturer(manufacturer);
    object->setModel(model);
    object->setDevConnectivity(devConnectivity);
    object->setDevType(devType);
    importedDevice_ = std::move(object);
    return true;
}

} // namespace tavmesh
