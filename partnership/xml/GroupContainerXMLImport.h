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
    bool take(const QString& element, const QString& value) override;
    bool make(PartnershipManager& manager) override;

private:
    QString title;
    QString rootItemId;
    std::shared_ptr<GroupContainer> importedGroupContainer_;
};

} // namespace tavmesh
