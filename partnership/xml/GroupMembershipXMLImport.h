#pragma once

#include "partnership/xml/AnyXMLImport.h"

namespace tavmesh {

class GroupMembership;
class ItemMembership;

// Reads a "GroupMembership" element with its registrations; made for its "userId" and "groupId",
// which must name a cached user and group. Its oid is kept as written.
class GroupMembershipXMLImport : public AnyXMLImport {
public:
    GroupMembershipXMLImport();
    const std::shared_ptr<GroupMembership>& importedGroupMembership() const {
        return importedGroupMembership_;
    }
    const std::shared_ptr<GroupMembership>& result() const { return importedGroupMembership_; }

protected:
    bool take(const QString& element) override;
    bool make(PartnershipManager& manager) override;
    AnyXMLImport* childFor(const QString& name) override;

private:
    static constexpr size_t kRegistrationSlot = kParamSlot + 1;

    std::optional<QList<std::shared_ptr<ItemMembership>>> registrations;
    std::shared_ptr<GroupMembership> importedGroupMembership_;
};

} // namespace tavmesh
