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
    bool take(const QString& element, const QString& value) override;
    bool make(PartnershipManager& manager) override;

private:
    QString zipcode;
    QString state;
    QString city;
    QString country;
    QString street;
    std::shared_ptr<Address> importedAddress_;
};

} // namespace tavmesh
