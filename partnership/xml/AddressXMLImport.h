#pragma once

#include "partnership/xml/AnyXMLImport.h"

namespace tavmesh {

class Address;

// Reads an "Address" element; the address is made for the owner of the text's oid.
class AddressXMLImport : public AnyXMLImport {
public:
    AddressXMLImport();
    const std::shared_ptr<Address>& importedAddress() const { return importedAddress_; }
    const std::shared_ptr<Address>& result() const { return importedAddress_; }

protected:
    bool make(PartnershipManager& manager) override;

private:
    std::shared_ptr<Address> importedAddress_;
};

} // namespace tavmesh
