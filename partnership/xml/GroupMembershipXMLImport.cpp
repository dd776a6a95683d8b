#include "partnership/xml/GroupMembershipXMLImport.h"

#include "partnership/PartnershipManager.h"
#include "partnership/model/GroupMembership.h"
#include "partnership/xml/ItemMembershipXMLImport.h"

namespace tavmesh {

GroupMembershipXMLImport::GroupMembershipXMLImport()
    : AnyXMLImport(QStringLiteral("GroupMembershipXMLImport"), Tags::kGroupMembership) {}

AnyXMLImport* GroupMembershipXMLImport::childFor(const QString& name) {
    if (name == Tags::kItemMembership) {
        return newChild<ItemMembershipXMLImport>(kRegistrationSlot);
    }
    return AnyXMLImport::childFor(name);
}

bool GroupMembershipXMLImport::take(const QString& element, const QString& value) {
    if (element == Tags::kGroupId) {
        groupId = value;
    } else if (element == Tags::kUserId) {
        userId = value;
    } else if (element == Tags::kCreationDate) {
        creationDate = integer(value);
    } else if (element == Tags::kItemMembership) {
        addTo(registrations, resultOf(child<ItemMembershipXMLImport>(kRegistrationSlot)));
    } else {
        return false;
    }
    return true;
}

bool GroupMembershipXMLImport::make(PartnershipManager& manager) {
    auto membership = manager.createGroupMembershipFromUserID(userId, groupId);
    if (!membership) {
        return false;
    }
    restore(*membership);
    membership->setGroupId(groupId);
    membership->setCreationDate(creationDate);
    membership->setUserId(userId);
    membership->setRegistrations(registrations.value_or(QList<std::shared_ptr<ItemMembership>>()));
    importedGroupMembership_ = std::move(membership);
    return true;
}

} // namespace tavmesh
