#pragma once

#include "partnership/xml/AnyXMLImport.h"

namespace tavmesh {

class GroupItem;

// Reads a "GroupItem" element with its whole subtree: each nested item goes to a child importer of
// its own, and the finished children become the item's childItems.
class GroupItemXMLImport : public AnyXMLImport {
public:
    GroupItemXMLImport();
    const std::shared_ptr<GroupItem>& importedGroupItem() const { return importedGroupItem_; }
    const std::shared_ptr<GroupItem>& result() const { return importedGroupItem_; }

    void didStartElement(ImportParser& parser, const QString& name) override;

protected:
    bool take(const QString& element) override;
    bool make(PartnershipManager& manager) override;

private:
    static constexpr size_t kItemSlot = kParamSlot + 1;

    // A nested item has been handed to a child importer that has not handed control back yet.
    bool isParsingChild = false;
    std::optional<QList<std::shared_ptr<GroupItem>>> childItems;
    std::shared_ptr<GroupItem> importedGroupItem_;
};

} // namespace tavmesh
