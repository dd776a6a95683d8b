/*
 * Ties a user id to a group id and holds the member's registrations to single items. User and
 * group are plain texts rather than links, so the model has no delete rule between them and this
 * object; the registrations are a real relationship, with the cascade rule.
 */
#pragma once

#include "partnership/model/ItemMembership.h"
#include "partnership/model/PersistentObject.h"

namespace tavmesh {

// The membership of one user in one group, both named by id. Deleting it deletes its registrations.
class GroupMembership : public PersistentObject {
public:
    static constexpr const char* kEntityName = "GroupMembership";
    // Follows oid and version: kUserId is 2, kGroupId 3 and kCreationDate 4.
    enum Attribute { kUserId = BasicPersistentObject::kAttributeCount, kGroupId, kCreationDate };
    enum Relationship { kRegistrations = PersistentObject::kRelationshipCount };

    using PersistentObject::PersistentObject;

    QString userId() const { return text(kUserId); }
    void setUserId(const QString& v) { setText(kUserId, v); }
    QString groupId() const { return text(kGroupId); }
    void setGroupId(const QString& v) { setText(kGroupId, v); }
    std::optional<qint32> creationDate() const { return int32(kCreationDate); }
    void setCreationDate(std::optional<qint32> v) { setInt32(kCreationDate, v); }

    // Needs the full ItemMembership, hence the include above; ItemMembership.h only
    // forward-declares this class, which keeps the two headers from including each other.
    QList<std::shared_ptr<ItemMembership>> registrations() const {
        return many<ItemMembership>(kRegistrations);
    }
    void setRegistrations(const QList<std::shared_ptr<ItemMembership>>& v) { setMany(kRegistrations, v); }
    void addRegistrationsObject(const std::shared_ptr<ItemMembership>& v) {
        addObject(kRegistrations, v.get());
    }
    void removeRegistrationsObject(const std::shared_ptr<ItemMembership>& v) {
        removeObject(kRegistrations, v.get());
    }
};

} // namespace tavmesh
