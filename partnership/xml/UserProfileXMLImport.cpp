#include "partnership/xml/UserProfileXMLImport.h"

#include "partnership/PartnershipManager.h"
#include "partnership/model/Address.h"
#include "partnership/model/Company.h"
#include "partnership/model/Device.h"
#include "partnership/model/Phone.h"
#include "partnership/model/UserProfile.h"
#include "partnership/model/Web.h"
#include "partnership/xml/AddressXMLImport.h"
#include "partnership/xml/CompanyXMLImport.h"
#include "partnership/xml/DeviceXMLImport.h"
#include "partnership/xml/PhoneXMLImport.h"
#include "partnership/xml/WebXMLImport.h"

namespace tavmesh {

UserProfileXMLImport::UserProfileXMLImport()
    : AnyXMLImport(QStringLiteral("UserProfileXMLImport"), Tags::kUserProfile) {}

AnyXMLImport* UserProfileXMLImport::childFor(const QString& name) {
    if (name == Tags::kAddressObject) {
        return newChild<AddressXMLImport>(kAddressSlot);
    }
    if (name == Tags::kPhone) {
        return newChild<PhoneXMLImport>(kPhoneSlot);
    }
    if (name == Tags::kWeb) {
        return newChild<WebXMLImport>(kWebSlot);
    }
    if (name == Tags::kDevice) {
        return newChild<DeviceXMLImport>(kDeviceSlot);
    }
    if (name == Tags::kCompany) {
        return newChild<CompanyXMLImport>(kCompanySlot);
    }
    return AnyXMLImport::childFor(name);
}

bool UserProfileXMLImport::take(const QString& element, const QString& value) {
    if (element == Tags::kSalutation) {
        salutation = value;
    } else if (element == Tags::kFirstName) {
        firstName = value;
    } else if (element == Tags::kLastName) {
        lastName = value;
    } else if (element == Tags::kBirthdate) {
        birthdate = integer(value);
    } else if (element == Tags::kGenderIsMale) {
        genderIsMale = yesNo(value);
    } else if (element == Tags::kAddressObject) {
        addTo(addresses, resultOf(child<AddressXMLImport>(kAddressSlot)));
    } else if (element == Tags::kPhone) {
        addTo(phones, resultOf(child<PhoneXMLImport>(kPhoneSlot)));
    } else if (element == Tags::kWeb) {
        addTo(webAddresses, resultOf(child<WebXMLImport>(kWebSlot)));
    } else if (element == Tags::kDevice) {
        addTo(userDevices, resultOf(child<DeviceXMLImport>(kDeviceSlot)));
    } else if (element == Tags::kCompany) {
        addTo(userCompanies, resultOf(child<CompanyXMLImport>(kCompanySlot)));
    } else {
        return false;
    }
    return true;
}

bool UserProfileXMLImport::make(PartnershipManager& manager) {
    auto profile = manager.createUserProfileWithUserID(ownerID());
    if (!profile) {
        return false;
    }
    restore(*profile);
    profile->setSalutation(salutation);
    profile->setLastName(lastName);
    profile->setFirstName(firstName);
    profile->setGenderIsMale(genderIsMale);
    profile->setBirthdate(birthdate);
    profile->setPhones(phones.value_or(QList<std::shared_ptr<Phone>>()));
    profile->setAddresses(addresses.value_or(QList<std::shared_ptr<Address>>()));
    profile->setUserDevices(userDevices.value_or(QList<std::shared_ptr<Device>>()));
    profile->setWebAddresses(webAddresses.value_or(QList<std::shared_ptr<Web>>()));
    profile->setUserCompanies(userCompanies.value_or(QList<std::shared_ptr<Company>>()));
    importedUserProfile_ = std::move(profile);
    return true;
}

} // namespace tavmesh
