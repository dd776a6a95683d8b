#pragma once

#include "partnership/xml/AnyXMLImport.h"

namespace tavmesh {

class GroupMembership;
class ItemMembership;

// Reads a "GroupMembership" element with its registrations; made for its "userId" and "groupId",
// which must name a cached user and group.
class GroupMembershipXMLImport : public AnyXMLImport {
public:
    GroupMembershipXMLImport();
    const std::shared_ptr<GroupMembership>& importedGroupMembership() const {
        return importedGroupMembership_;
    }
    const std::shared_ptr<GroupMembership>& result() const { return importedGroupMembership_; }
    // What the text gave so far; the registrations are made for them.
    const QString& readUserId() const { return userId; }
    const QString& readGroupId() const { return groupId; }

protected:
    bool take(const QString& element, const QString& value) override;
    bool make(PartnershipManager& manager) override;
    AnyXMLImport* childFor(const QString& name) override;

private:
    static constexpr size_t kRegistrationSlot = kParamSlot + 1;

    QString groupId;
    QString userId;
    std::optional<qint32> creationDate;
    std::optional<QList<std::shared_ptr<ItemMembership>>> registrations;
    std::shared_ptr<GroupMembership> importedGroupMembership_;
};

} // namespace tavmesh
