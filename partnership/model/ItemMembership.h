/*
 * Records that a membership covers one group item: the item is named by its id as text, the
 * membership by a link back to it.
 */
#pragma once

#include "partnership/model/PersistentObject.h"

namespace tavmesh {

// Including GroupMembership.h here would make a cycle, since that header includes this one.
class GroupMembership;

// The registration of a member to one group item.
class ItemMembership : public PersistentObject {
public:
    static constexpr const char* kEntityName = "ItemMembership";
    enum Attribute { kGroupItemId = BasicPersistentObject::kAttributeCount, kCreationDate };
    // The inverse of registrations in GroupMembership, at index 1 after params.
    enum Relationship { kParent = PersistentObject::kRelationshipCount };

    using PersistentObject::PersistentObject;

    QString groupItemId() const { return text(kGroupItemId); }
    void setGroupItemId(const QString& v) { setText(kGroupItemId, v); }
    std::optional<qint32> creationDate() const { return int32(kCreationDate); }
    void setCreationDate(std::optional<qint32> v) { setInt32(kCreationDate, v); }

    std::shared_ptr<GroupMembership> parent() const;
    void setParent(const std::shared_ptr<GroupMembership>& membership);
};

} // namespace tavmesh
