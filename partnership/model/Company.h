/*
 * Describes a company as one text attribute and four links, held in numbered slots of the base
 * class and handed out as typed objects.
 */
#pragma once

#include "partnership/model/PersistentObject.h"

namespace tavmesh {

// A shared_ptr in a signature needs no more than these names; Company.cpp includes the full
// classes.
class Address;
class Phone;
class UserProfile;
class Web;

// A company of one user, with its own phones, web addresses and one postal address.
class Company : public PersistentObject {
public:
    static constexpr const char* kEntityName = "Company";
    enum Attribute { kName = BasicPersistentObject::kAttributeCount };
    // Index 0 is the inherited params, so these run from 1 for kPhones to 4 for kUserProfile.
    // PartnershipModel.cpp registers them by the same constants, so a new one needs a declaration
    // there too.
    enum Relationship {
        kPhones = PersistentObject::kRelationshipCount,
        kWebAddresses,
        kAddress,
        kUserProfile
    };

    using PersistentObject::PersistentObject;

    QString name() const { return text(kName); }
    void setName(const QString& v) { setText(kName, v); }

    QList<std::shared_ptr<Phone>> phones() const;
    void setPhones(const QList<std::shared_ptr<Phone>>& phones);
    void addPhonesObject(const std::shared_ptr<Phone>& phone);
    void removePhonesObject(const std::shared_ptr<Phone>& phone);
    QList<std::shared_ptr<Web>> webAddresses() const;
    void setWebAddresses(const QList<std::shared_ptr<Web>>& webs);
    void addWebAddressesObject(const std::shared_ptr<Web>& web);
    void removeWebAddressesObject(const std::shared_ptr<Web>& web);
    std::shared_ptr<Address> address() const;
    void setAddress(const std::shared_ptr<Address>& address);
    std::shared_ptr<UserProfile> userProfile() const;
    void setUserProfile(const std::shared_ptr<UserProfile>& profile);
};

} // namespace tavmesh
