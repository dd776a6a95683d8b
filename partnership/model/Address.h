#pragma once

#include "partnership/model/PersistentObject.h"

namespace tavmesh {

class Company;
class UserProfile;

// A postal address of a profile or of a company.
class Address : public PersistentObject {
public:
    static constexpr const char* kEntityName = "Address";
    enum Attribute { kStreet = BasicPersistentObject::kAttributeCount, kCity, kState, kZipcode, kCountry };
    enum Relationship { kCompany = PersistentObject::kRelationshipCount, kUserProfile };

    using PersistentObject::PersistentObject;

    QString street() const { return text(kStreet); }
    void setStreet(const QString& v) { setText(kStreet, v); }
    QString city() const { return text(kCity); }
    void setCity(const QString& v) { setText(kCity, v); }
    QString state() const { return text(kState); }
    void setState(const QString& v) { setText(kState, v); }
    QString zipcode() const { return text(kZipcode); }
    void setZipcode(const QString& v) { setText(kZipcode, v); }
    QString country() const { return text(kCountry); }
    void setCountry(const QString& v) { setText(kCountry, v); }
    std::shared_ptr<Company> company() const;
    void setCompany(const std::shared_ptr<Company>& company);
    std::shared_ptr<UserProfile> userProfile() const;
    void setUserProfile(const std::shared_ptr<UserProfile>& profile);
};

} // namespace tavmesh
