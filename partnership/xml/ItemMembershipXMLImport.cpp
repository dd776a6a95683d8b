/*
 * Works out the user and group of a registration and makes it for them. The ids of an enclosing
 * group membership win, provided both were read before this element ended; otherwise they are cut
 * from the registration's own oid. With neither source both ids stay null.
 */
#include "partnership/xml/ItemMembershipXMLImport.h"

#include "partnership/PartnershipManager.h"
#include "partnership/model/GroupMembership.h"
#include "partnership/xml/GroupMembershipXMLImport.h"

namespace tavmesh {

ItemMembershipXMLImport::ItemMembershipXMLImport()
    : AnyXMLImport(QStringLiteral("ItemMembershipXMLImport"), ItemMembership::kEntityName) {}

bool ItemMembershipXMLImport::make(PartnershipManager& manager) {
    QString userID;
    QString groupID;
    // User ids may hold "_": within a membership its own ids are the ones that hold.
    const auto* membership = dynamic_cast<const GroupMembershipXMLImport*>(parent());
    const QString own = oid();
    if (membership != nullptr && !membership->readText(GroupMembership::kUserId).isNull() &&
        !membership->readText(GroupMembership::kGroupId).isNull()) {
        userID = membership->readText(GroupMembership::kUserId);
        groupID = membership->readText(GroupMembership::kGroupId);
    } else if (!own.isNull()) {
        const qsizetype underscore = own.indexOf(QLatin1Char('_'));
        if (underscore < 0) {
            // With no "_" to split at, the whole oid serves as both ids.
            userID = groupID = own;
        } else {
            // For "u1_g7#3" the user id is "u1", and the rest, "g7#3", gives the group id "g7".
            userID = own.left(underscore);
            groupID = PartnershipManager::ownerOfID(own.mid(underscore + 1));
        }
    }
    return finish(manager.createItemMembershipFromUserID(userID, groupID), importedItemMembership_);
}

} // namespace tavmesh
