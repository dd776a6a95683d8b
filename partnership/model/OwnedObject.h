#pragma once

#include "partnership/model/PersistentObject.h"

namespace tavmesh {

class Company;
class UserProfile;

// What phones, web addresses and postal addresses share: each belongs to a profile or to one of its
// companies. Not an entity of its own.
class OwnedObject : public PersistentObject {
public:
    enum Relationship { kCompany = PersistentObject::kRelationshipCount, kUserProfile };

    using PersistentObject::PersistentObject;

    std::shared_ptr<Company> company() const;
    void setCompany(const std::shared_ptr<Company>& company);
    std::shared_ptr<UserProfile> userProfile() const;
    void setUserProfile(const std::shared_ptr<UserProfile>& profile);
};

} // namespace tavmesh
