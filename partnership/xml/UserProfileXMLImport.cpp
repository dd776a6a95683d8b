/*
 * Gathers the objects nested in a user profile and attaches them once the profile exists. childFor
 * supplies the importer for a nested element, take collects its result, and make creates the
 * profile and hands it the collected lists, so it has to run after the nested elements were taken.
 */
#include "partnership/xml/UserProfileXMLImport.h"

#include "partnership/PartnershipManager.h"
#include "partnership/model/Address.h"
#include "partnership/model/Company.h"
#include "partnership/model/Device.h"
#include "partnership/model/Phone.h"
#include "partnership/model/UserProfile.h"
#include "partnership/model/Web.h"
#include "partnership/xml/CompanyXMLImport.h"
#include "partnership/xml/DeviceXMLImport.h"

namespace tavmesh {

UserProfileXMLImport::UserProfileXMLImport()
    : OwnerXMLImport(QStringLiteral("UserProfileXMLImport"), UserProfile::kEntityName) {}

AnyXMLImport* UserProfileXMLImport::childFor(const QString& name) {
    // The slot must be the one take reads for the same element name.
    if (name == Tags::kDevice) {
        return newChild<DeviceXMLImport>(kDeviceSlot);
    }
    if (name == Tags::kCompany) {
        return newChild<CompanyXMLImport>(kCompanySlot);
    }
    // Names not handled here are left to the base class, in take as well.
    return OwnerXMLImport::childFor(name);
}

bool UserProfileXMLImport::take(const QString& element) {
    if (element == Tags::kDevice) {
        addTo(userDevices, resultOf(child<DeviceXMLImport>(kDeviceSlot)));
    } else if (element == Tags::kCompany) {
        addTo(userCompanies, resultOf(child<CompanyXMLImport>(kCompanySlot)));
    } else {
        return OwnerXMLImport::take(element);
    }
    return true;
}

bool UserProfileXMLImport::make(PartnershipManager& manager) {
    // The setters below dereference the profile, so a refused creation has to return first.
    if (!finish(manager.createUserProfileWithUserID(ownerID()), importedUserProfile_)) {
        return false;
    }
    importedUserProfile_->setPhones(all(phones));
    importedUserProfile_->setAddresses(all(addresses));
    importedUserProfile_->setUserDevices(all(userDevices));
    importedUserProfile_->setWebAddresses(all(webAddresses));
    importedUserProfile_->setUserCompanies(all(userCompanies));
    return true;
}

} // namespace tavmesh
