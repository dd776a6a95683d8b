#pragma once

#include "partnership/xml/AnyXMLImport.h"

namespace tavmesh {

class Address;
class Company;
class Device;
class Phone;
class UserProfile;
class Web;

// Reads a "UserProfile" element with everything it owns. Its creation replaces a cached profile of
// the same user id (which saves), and is refused for the personal profile.
class UserProfileXMLImport : public AnyXMLImport {
public:
    UserProfileXMLImport();
    const std::shared_ptr<UserProfile>& importedUserProfile() const { return importedUserProfile_; }
    const std::shared_ptr<UserProfile>& result() const { return importedUserProfile_; }

protected:
    bool take(const QString& element, const QString& value) override;
    bool make(PartnershipManager& manager) override;
    AnyXMLImport* childFor(const QString& name) override;

private:
    enum Slot : size_t { kAddressSlot = kParamSlot + 1, kPhoneSlot, kWebSlot, kDeviceSlot, kCompanySlot };

    QString salutation;
    QString lastName;
    QString firstName;
    std::optional<bool> genderIsMale;
    std::optional<qint32> birthdate;
    std::optional<QList<std::shared_ptr<Phone>>> phones;
    std::optional<QList<std::shared_ptr<Address>>> addresses;
    std::optional<QList<std::shared_ptr<Device>>> userDevices;
    std::optional<QList<std::shared_ptr<Web>>> webAddresses;
    std::optional<QList<std::shared_ptr<Company>>> userCompanies;
    std::shared_ptr<UserProfile> importedUserProfile_;
};

} // namespace tavmesh
