#pragma once

#include "partnership/model/PersistentObject.h"

namespace tavmesh {

// A group of users; its oid is the group id. Its item tree hangs from the item named by rootItemId.
class GroupContainer : public PersistentObject {
public:
    static constexpr const char* kEntityName = "GroupContainer";
    enum Attribute { kTitle = BasicPersistentObject::kAttributeCount, kRootItemId };

    using PersistentObject::PersistentObject;

    QString title() const { return text(kTitle); }
    void setTitle(const QString& v) { setText(kTitle, v); }
    QString rootItemId() const { return text(kRootItemId); }
    void setRootItemId(const QString& v) { setText(kRootItemId, v); }
};

} // namespace tavmesh
