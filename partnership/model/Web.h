#pragma once

#include "partnership/model/PersistentObject.h"

namespace tavmesh {

class Company;
class UserProfile;

// A web address of a profile or of a company.
class Web : public PersistentObject {
public:
    static constexpr const char* kEntityName = "Web";
    enum Attribute { kAddress = BasicPersistentObject::kAttributeCount, kName, kCategory };
    enum Relationship { kCompany = PersistentObject::kRelationshipCount, kUserProfile };

    using PersistentObject::PersistentObject;

    QString address() const { return text(kAddress); }
    void setAddress(const QString& v) { setText(kAddress, v); }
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
