#include "partnership/xml/GroupContainerXMLImport.h"

#include "partnership/PartnershipManager.h"
#include "partnership/model/GroupContainer.h"

namespace tavmesh {

GroupContainerXMLImport::GroupContainerXMLImport()
    : AnyXMLImport(QStringLiteral("GroupContainerXMLImport"), Tags::kGroupContainer) {}

bool GroupContainerXMLImport::take(const QString& element, const QString& value) {
    if (element == Tags::kTitle) {
        title = value;
    } else if (element == Tags::kRootItemId) {
        rootItemId = value;
    } else {
        return false;
    }
    return true;
}

bool GroupContainerXMLImport::make(PartnershipManager& manager) {
    auto group = manager.createGroupContainerForGroupID(ownerID());
    if (!group) {
        return false;
    }
    restore(*group);
    group->setTitle(title);
    group->setRootItemId(rootItemId);
    importedGroupContainer_ = std::move(group);
    return true;
}

} // namespace tavmesh
