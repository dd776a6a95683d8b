#pragma once

#include "partnership/xml/AnyXMLImport.h"

namespace tavmesh {

class GroupContainer;

// Reads a "GroupContainer" element; refused for the id of a cached group.
class GroupContainerXMLImport : public AnyXMLImport {
public:
    GroupContainerXMLImport();
    const std::shared_ptr<GroupContainer>& importedGroupContainer() const { return importedGroupContainer_; }
    const std::shared_ptr<GroupContainer>& result() const { return importedGroupContainer_; }

protected:
    bool make(PartnershipManager& manager) override;

private:
    std::shared_ptr<GroupContainer> importedGroupContainer_;
};

} // namespace tavmesh
