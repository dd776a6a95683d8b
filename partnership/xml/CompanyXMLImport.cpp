/*
 * Makes a company for the owner part of its oid, then hangs the collected address, phones and web
 * addresses on it, which can happen only once creation has succeeded.
 */
#include "partnership/xml/CompanyXMLImport.h"

#include "partnership/PartnershipManager.h"
#include "partnership/model/Address.h"
#include "partnership/model/Company.h"

namespace tavmesh {

CompanyXMLImport::CompanyXMLImport()
    : OwnerXMLImport(QStringLiteral("CompanyXMLImport"), Company::kEntityName) {}

bool CompanyXMLImport::make(PartnershipManager& manager) {
    if (!finish(manager.createCompanyForUserID(ownerID()), importedCompany_)) {
        return false;
    }
    importedCompany_->setAddress(address);
    importedCompany_->setPhones(all(phones));
    importedCompany_->setWebAddresses(all(webAddresses));
    return true;
}

} // namespace tavmesh
