#include "partnership/xml/CompanyXMLImport.h"

#include "partnership/PartnershipManager.h"
#include "partnership/model/Address.h"
#include "partnership/model/Company.h"
#include "partnership/model/Phone.h"
#include "partnership/model/Web.h"
#include "partnership/xml/AddressXMLImport.h"
#include "partnership/xml/PhoneXMLImport.h"
#include "partnership/xml/WebXMLImport.h"

namespace tavmesh {

CompanyXMLImport::CompanyXMLImport() : AnyXMLImport(QStringLiteral("CompanyXMLImport"), Tags::kCompany) {}

AnyXMLImport* CompanyXMLImport::childFor(const QString& name) {
    if (name == Tags::kAddressObject) {
        return newChild<AddressXMLImport>(kAddressSlot);
    }
    if (name == Tags::kPhone) {
        return newChild<PhoneXMLImport>(kPhoneSlot);
    }
    if (name == Tags::kWeb) {
        return newChild<WebXMLImport>(kWebSlot);
    }
    return AnyXMLImport::childFor(name);
}

bool CompanyXMLImport::take(const QString& element, const QString& value) {
    if (element == Tags::kName) {
        name = value;
    } else if (element == Tags::kAddressObject) {
        if (auto* reader = child<AddressXMLImport>(kAddressSlot); reader && reader->importedAddress()) {
            address = reader->importedAddress();
        }
    } else if (element == Tags::kPhone) {
        addTo(phones, resultOf(child<PhoneXMLImport>(kPhoneSlot)));
    } else if (element == Tags::kWeb) {
        addTo(webAddresses, resultOf(child<WebXMLImport>(kWebSlot)));
    } else {
        return false;
    }
    return true;
}

bool CompanyXMLImport::make(PartnershipManager& manager) {
    auto company = manager.createCompanyForUserID(ownerID());
    if (!company) {
        return false;
    }
    restore(*company);
    company->setName(name);
    company->setAddress(address);
    company->setPhones(phones.value_or(QList<std::shared_ptr<Phone>>()));
    company->setWebAddresses(webAddresses.value_or(QList<std::shared_ptr<Web>>()));
    importedCompany_ = std::move(company);
    return true;
}

} // namespace tavmesh
