#pragma once

#include "partnership/xml/OwnerXMLImport.h"

namespace tavmesh {

class Company;

// Reads a "Company" element with its address, phones and web addresses. The address that the
// create operation makes is replaced by the text's (none when the text has none; a later one
// replaces an earlier one) and left for the sweeps.
class CompanyXMLImport : public OwnerXMLImport {
public:
    CompanyXMLImport();
    const std::shared_ptr<Company>& importedCompany() const { return importedCompany_; }
    const std::shared_ptr<Company>& result() const { return importedCompany_; }

protected:
    bool make(PartnershipManager& manager) override;
    void takeAddress(std::shared_ptr<Address> address) override { this->address = std::move(address); }

private:
    std::shared_ptr<Address> address;
    std::shared_ptr<Company> importedCompany_;
};

} // namespace tavmesh
