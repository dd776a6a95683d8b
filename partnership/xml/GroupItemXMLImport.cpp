/*
 * Rebuilds a tree of group items with one importer per nested item. The first GroupItem start
 * marks this importer's own element; a further one arriving here is a nested item and goes to a
 * new child importer. At the child's end its object joins a list, which is set on this item once
 * it has been made.
 */
#include "partnership/xml/GroupItemXMLImport.h"

#include "partnership/PartnershipManager.h"
#include "partnership/model/GroupItem.h"

namespace tavmesh {

namespace {

constexpr auto kStartFunction =
    "-[GroupItemXMLImport parser:didStartElement:namespaceURI:qualifiedName:attributes:]";
constexpr auto kEndFunction = "-[GroupItemXMLImport parser:didEndElement:namespaceURI:qualifiedName:]";

} // namespace

GroupItemXMLImport::GroupItemXMLImport()
    : AnyXMLImport(QStringLiteral("GroupItemXMLImport"), GroupItem::kEntityName) {}

void GroupItemXMLImport::didStartElement(ImportParser& parser, const QString& name) {
    if (name != Tags::kGroupItem) {
        AnyXMLImport::didStartElement(parser, name);
    } else if (!isStarted()) {
        setStarted();
        log()->debugMessage(QStringLiteral("Started to parse main GroupItem"), kStartFunction);
    } else {
        log()->debugMessage(QStringLiteral("Started to parse child GroupItem"), kStartFunction);
        isParsingChild = true;
        // Replaces the importer of the previous sibling, whose item has been moved to childItems
        // by then.
        handTo(parser, newChild<GroupItemXMLImport>(kItemSlot), name);
    }
}

bool GroupItemXMLImport::take(const QString& element) {
    // Without an open child the same tag name closes this importer's own element, so it must not
    // be taken as a nested one.
    if (element != Tags::kGroupItem || !isParsingChild) {
        return false;
    }
    log()->debugMessage(QStringLiteral("Found the end of a child GroupItem"), kEndFunction);
    isParsingChild = false;
    addTo(childItems, resultOf(child<GroupItemXMLImport>(kItemSlot)));
    return true;
}

bool GroupItemXMLImport::make(PartnershipManager& manager) {
    log()->debugMessage(QStringLiteral("Found the end of the main GroupItem"), kEndFunction);
    log()->debugMessage(oid().isNull() ? QStringLiteral("(null)") : oid(), kEndFunction);
    if (!finish(manager.createGroupItemForGroupID(ownerID()), importedGroupItem_)) {
        return false;
    }
    importedGroupItem_->setChildItems(all(childItems));
    return true;
}

} // namespace tavmesh
