/*
 * Makes a group container for the group id in front of the first "#" of its oid, and fails when
 * the manager returns no object.
 */
#include "partnership/xml/GroupContainerXMLImport.h"

#include "partnership/PartnershipManager.h"
#include "partnership/model/GroupContainer.h"

namespace tavmesh {

GroupContainerXMLImport::GroupContainerXMLImport()
    : AnyXMLImport(QStringLiteral("GroupContainerXMLImport"), GroupContainer::kEntityName) {}

bool GroupContainerXMLImport::make(PartnershipManager& manager) {
    return finish(manager.createGroupContainerForGroupID(ownerID()), importedGroupContainer_);
}

} // namespace tavmesh
