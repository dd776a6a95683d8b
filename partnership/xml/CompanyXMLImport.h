#pragma once

#include "partnership/xml/AnyXMLImport.h"

namespace tavmesh {

class Address;
class Company;
class Phone;
class Web;

// Reads a "Company" element with its address, phones and web addresses. The address that the
// create operation makes is replaced by the text's (none when the text has none) and left for the
// sweeps.
class CompanyXMLImport : public AnyXMLImport {
public:
    CompanyXMLImport();
    const std::shared_ptr<Company>& importedCompany() const { return importedCompany_; }
    const std::shared_ptr<Company>& result() const { return importedCompany_; }

protected:
    bool take(const QString& element, const QString& value) override;
    bool make(PartnershipManager& manager) override;
    AnyXMLImport* childFor(const QString& name) override;

private:
    enum Slot : size_t { kAddressSlot = kParamSlot + 1, kPhoneSlot, kWebSlot };

    QString name;
    std::shared_ptr<Address> address;
    std::optional<QList<std::shared_ptr<Phone>>> phones;
    std::optional<QList<std::shared_ptr<Web>>> webAddresses;
    std::shared_ptr<Company> importedCompany_;
};

} // namespace tavmesh
