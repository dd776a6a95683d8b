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
    bool take(const QString& element, const QString& value) override;
    bool make(PartnershipManager& manager) override;

private:
    QString number;
    QString name;
    std::optional<qint32> category;
    std::shared_ptr<Phone> importedPhone_;
};

} // namespace tavmesh
