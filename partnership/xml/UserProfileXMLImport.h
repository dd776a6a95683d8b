#pragma once

#include "partnership/xml/OwnerXMLImport.h"

namespace tavmesh {

class Company;
class Device;
class UserProfile;

// Reads a "UserProfile" element with everything it owns; the phones, web addresses and address of
// a company inside it are the company's. Its creation replaces a cached profile of the same user
// id (which saves), and is refused for the personal profile.
class UserProfileXMLImport : public OwnerXMLImport {
public:
    UserProfileXMLImport();
    const std::shared_ptr<UserProfile>& importedUserProfile() const { return importedUserProfile_; }
    const std::shared_ptr<UserProfile>& result() const { return importedUserProfile_; }

protected:
    bool take(const QString& element) override;
    bool make(PartnershipManager& manager) override;
    AnyXMLImport* childFor(const QString& name) override;
    void takeAddress(std::shared_ptr<Address> address) override { addTo(addresses, std::move(address)); }

private:
    enum Slot : size_t { kDeviceSlot = kNextSlot, kCompanySlot };

    std::optional<QList<std::shared_ptr<Address>>> addresses;
    std::optional<QList<std::shared_ptr<Device>>> userDevices;
    std::optional<QList<std::shared_ptr<Company>>> userCompanies;
    std::shared_ptr<UserProfile> importedUserProfile_;
};

} // namespace tavmesh
