#pragma once

#include "partnership/xml/AnyXMLImport.h"

namespace tavmesh {

class Device;

// Reads a "Device" element; the device is made for the owner of the text's oid.
class DeviceXMLImport : public AnyXMLImport {
public:
    DeviceXMLImport();
    const std::shared_ptr<Device>& importedDevice() const { return importedDevice_; }
    const std::shared_ptr<Device>& result() const { return importedDevice_; }

protected:
    bool make(PartnershipManager& manager) override;

private:
    std::shared_ptr<Device> importedDevice_;
};

} // namespace tavmesh
