#pragma once

#include "partnership/xml/AnyXMLImport.h"

namespace tavmesh {

class Phone;

// Reads a "Phone" element; the phone is made for the owner of the text's oid.
class PhoneXMLImport : public AnyXMLImport {
public:
    PhoneXMLImport();
    const std::shared_ptr<Phone>& importedPhone() const { return importedPhone_; }
    const std::shared_ptr<Phone>& result() const { return importedPhone_; }

protected:
    bool make(PartnershipManager& manager) override;

private:
    std::shared_ptr<Phone> importedPhone_;
};

} // namespace tavmesh
