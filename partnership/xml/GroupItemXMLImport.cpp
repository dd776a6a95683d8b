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
    : AnyXMLImport(QStringLiteral("GroupItemXMLImport"), Tags::kGroupItem) {}

void GroupItemXMLImport::didStartElement(ImportParser& parser, const QString& name) {
    if (name != Tags::kGroupItem) {
        AnyXMLImport::didStartElement(parser, name);
    } else if (!isStarted()) {
        setStarted();
        log()->debugMessage(QStringLiteral("Started to parse main GroupItem"), kStartFunction);
    } else {
        log()->debugMessage(QStringLiteral("Started to parse child GroupItem"), kStartFunction);
        isParsingChild = true;
        handTo(parser, newChild<GroupItemXMLImport>(kItemSlot), name);
    }
}

bool GroupItemXMLImport::take(const QString& element, const QString& value) {
    if (element == Tags::kGroupItem && isParsingChild) {
        log()->debugMessage(QStringLiteral("Found the end of a child GroupItem"), kEndFunction);
        isParsingChild = false;
        addTo(childItems, resultOf(child<GroupItemXMLImport>(kItemSlot)));
    } else if (element == Tags::kItemName) {
        itemName = value;
    } else if (element == Tags::kItemDescr) {
        itemDescr = value;
    } else if (element == Tags::kItemTitle) {
        itemTitle = value;
    } else if (element == Tags::kStartDate) {
        startDate = integer(value);
    } else if (element == Tags::kEndDate) {
        endDate = integer(value);
    } else {
        return false;
    }
    return true;
}

bool GroupItemXMLImport::make(PartnershipManager& manager) {
    log()->debugMessage(QStringLiteral("Found the end of the main GroupItem"), kEndFunction);
    log()->debugMessage(oid.isNull() ? QStringLiteral("(null)") : oid, kEndFunction);
    auto item = manager.createGroupItemForGroupID(ownerID());
    if (!item) {
        return false;
    }
    restore(*item);
    item->setItemName(itemName);
    item->setStartDate(startDate);
    item->setItemDescr(itemDescr);
    item->setEndDate(endDate);
    item->setItemTitle(itemTitle);
    item->setChildItems(childItems.value_or(QList<std::shared_ptr<GroupItem>>()));
    importedGroupItem_ = std::move(item);
    return true;
}

} // namespace tavmesh
