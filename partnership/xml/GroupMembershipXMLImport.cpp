/*
 * Reads a membership together with its nested registrations. They share one slot: each result
 * joins the list at its end tag, before the next registration replaces the importer. The list is
 * set once the membership itself has been made.
 */
#include "partnership/xml/GroupMembershipXMLImport.h"

#include "partnership/PartnershipManager.h"
#include "partnership/model/GroupMembership.h"
#include "partnership/xml/ItemMembershipXMLImport.h"

namespace tavmesh {

GroupMembershipXMLImport::GroupMembershipXMLImport()
    : AnyXMLImport(QStringLiteral("GroupMembershipXMLImport"), GroupMembership::kEntityName) {}

AnyXMLImport* GroupMembershipXMLImport::childFor(const QString& name) {
    if (name == Tags::kItemMembership) {
        return newChild<ItemMembershipXMLImport>(kRegistrationSlot);
    }
    return AnyXMLImport::childFor(name);
}

bool GroupMembershipXMLImport::take(const QString& element) {
    if (element != Tags::kItemMembership) {
        return false;
    }
    addTo(registrations, resultOf(child<ItemMembershipXMLImport>(kRegistrationSlot)));
    return true;
}

bool GroupMembershipXMLImport::make(PartnershipManager& manager) {
    // The user and group come from the value elements, not from the oid; one that did not occur is
    // passed as a null string.
    if (!finish(manager.createGroupMembershipFromUserID(readText(GroupMembership::kUserId),
                                                        readText(GroupMembership::kGroupId)),
                importedGroupMembership_)) {
        return false;
    }
    importedGroupMembership_->setRegistrations(all(registrations));
    return true;
}

} // namespace tavmesh
