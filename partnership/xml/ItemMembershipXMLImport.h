#pragma once

#include "partnership/xml/AnyXMLImport.h"

namespace tavmesh {

class ItemMembership;

// Reads an "ItemMembership" element. Inside a group membership it is made for that membership's
// user and group; on its own, for those its oid names: the user id before the first "_", the group
// id after it up to the next "#".
class ItemMembershipXMLImport : public AnyXMLImport {
public:
    ItemMembershipXMLImport();
    const std::shared_ptr<ItemMembership>& importedItemMembership() const { return importedItemMembership_; }
    const std::shared_ptr<ItemMembership>& result() const { return importedItemMembership_; }

protected:
    bool make(PartnershipManager& manager) override;

private:
    std::shared_ptr<ItemMembership> importedItemMembership_;
};

} // namespace tavmesh
