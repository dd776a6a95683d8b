#include "partnership/xml/ItemMembershipXMLImport.h"

#include "partnership/PartnershipManager.h"
#include "partnership/model/ItemMembership.h"
#include "partnership/xml/GroupMembershipXMLImport.h"

namespace tavmesh {

ItemMembershipXMLImport::ItemMembershipXMLImport()
    : AnyXMLImport(QStringLiteral("ItemMembershipXMLImport"), Tags::kItemMembership) {}

bool ItemMembershipXMLImport::take(const QString& element, const QString& value) {
    if (element == Tags::kGroupItemId) {
        groupItemId = value;
    } else if (element == Tags::kCreationDate) {
        creationDate = integer(value);
    } else {
        return false;
    }
    return true;
}

bool ItemMembershipXMLImport::make(PartnershipManager& manager) {
    QString userID;
    QString groupID;
    // User ids may hold "_": within a membership its own ids are the ones that hold.
    const auto* membership = dynamic_cast<const GroupMembershipXMLImport*>(parent());
    if (membership != nullptr && !membership->readUserId().isNull() && !membership->readGroupId().isNull()) {
        userID = membership->readUserId();
        groupID = membership->readGroupId();
    } else if (!oid.isNull()) {
        const qsizetype underscore = oid.indexOf(QLatin1Char('_'));
        if (underscore < 0) {
            userID = groupID = oid;
        } else {
            userID = oid.left(underscore);
            groupID = PartnershipManager::ownerOfID(oid.mid(underscore + 1));
        }
    }
    auto registration = manager.createItemMembershipFromUserID(userID, groupID);
    if (!registration) {
        return false;
    }
    restore(*registration);
    registration->setGroupItemId(groupItemId);
    registration->setCreationDate(creationDate);
    importedItemMembership_ = std::move(registration);
    return true;
}

} // namespace tavmesh
