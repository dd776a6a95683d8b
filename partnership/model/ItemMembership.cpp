/*
 * Links a registration to its membership, here because the header knows GroupMembership by name
 * only.
 */
#include "partnership/model/ItemMembership.h"

#include "partnership/model/GroupMembership.h"

namespace tavmesh {

std::shared_ptr<GroupMembership> ItemMembership::parent() const {
    return one<GroupMembership>(kParent);
}
void ItemMembership::setParent(const std::shared_ptr<GroupMembership>& v) {
    setObject(kParent, v.get());
}

} // namespace tavmesh
