/*
 * Models a tree out of one class: each item links to a parent and to a list of children of its own
 * type, next to its texts and two optional date numbers. The two links are inverses of each other
 * in the model, and the children carry the cascade rule.
 */
#pragma once

#include "partnership/model/PersistentObject.h"

namespace tavmesh {

// A node of a group's item tree. Deleting an item deletes its subtree.
class GroupItem : public PersistentObject {
public:
    static constexpr const char* kEntityName = "GroupItem";
    enum Attribute {
        kItemName = BasicPersistentObject::kAttributeCount,
        kItemTitle,
        kItemDescr,
        kStartDate,
        kEndDate
    };
    // After the inherited params at 0, kParentItem is 1 and kChildItems is 2.
    enum Relationship { kParentItem = PersistentObject::kRelationshipCount, kChildItems };

    using PersistentObject::PersistentObject;

    QString itemName() const { return text(kItemName); }
    void setItemName(const QString& v) { setText(kItemName, v); }
    QString itemTitle() const { return text(kItemTitle); }
    void setItemTitle(const QString& v) { setText(kItemTitle, v); }
    QString itemDescr() const { return text(kItemDescr); }
    void setItemDescr(const QString& v) { setText(kItemDescr, v); }
    // Dates are 32-bit numbers stored as given; neither setter compares the start with the end.
    std::optional<qint32> startDate() const { return int32(kStartDate); }
    void setStartDate(std::optional<qint32> v) { setInt32(kStartDate, v); }
    std::optional<qint32> endDate() const { return int32(kEndDate); }
    void setEndDate(std::optional<qint32> v) { setInt32(kEndDate, v); }

    // These bodies can stay in the header because the target is this class itself, which counts as
    // complete inside its own member functions.
    std::shared_ptr<GroupItem> parentItem() const { return one<GroupItem>(kParentItem); }
    void setParentItem(const std::shared_ptr<GroupItem>& v) { setObject(kParentItem, v.get()); }
    QList<std::shared_ptr<GroupItem>> childItems() const { return many<GroupItem>(kChildItems); }
    void setChildItems(const QList<std::shared_ptr<GroupItem>>& v) { setMany(kChildItems, v); }
    void addChildItemsObject(const std::shared_ptr<GroupItem>& v) { addObject(kChildItems, v.get()); }
    void removeChildItemsObject(const std::shared_ptr<GroupItem>& v) { removeObject(kChildItems, v.get()); }
};

} // namespace tavmesh
