#pragma once

#include "partnership/model/PersistentObject.h"

namespace tavmesh {

class Company;
class UserProfile;

// A phone of a profile or of a company.
class Phone : public PersistentObject {
public:
    static constexpr const char* kEntityName = "Phone";
    enum Attribute { kNumber = BasicPersistentObject::kAttributeCount, kName, kCategory };
    enum Relationship { kCompany = PersistentObject::kRelationshipCount, kUserProfile };

    using PersistentObject::PersistentObject;

    QString number() const { return text(kNumber); }
    void setNumber(const QString& v) { setText(kNumber, v); }
    QString name() const { return text(kName); }
    void setName(const QString& v) { setText(kName, v); }
    std::optional<qint32> category() const { return int32(kCategory); }
    void setCategory(std::optional<qint32> v) { setInt32(kCategory, v); }
    std::shared_ptr<Company> company() const;
    void setCompany(const std::shared_ptr<Company>& company);
    std::shared_ptr<UserProfile> userProfile() const;
    void setUserProfile(const std::shared_ptr<UserProfile>& profile);
};

} // namespace tavmesh
