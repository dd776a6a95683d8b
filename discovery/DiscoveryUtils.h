#pragma once

#include "discovery/ResourceDescription.h"

#include <QString>
#include <optional>

namespace tavmesh {

// Writer of the "ResDescr" text and merge of result lists.
class DiscoveryUtils {
public:
    DiscoveryUtils() = delete;

    static QString resourceToXmlString(const ResourceDescription& desc);
    static QString resourceParamToXmlString(const ResourceParam& param);

    // Joins two result lists (either may be absent): a newer version from the second list
    // replaces every older copy of the same resource, an equal or older one is dropped, and a
    // resource not yet present is appended.
    static std::optional<ResourceDescriptionList>
    removeDescriptionDuplicatesBetween(const std::optional<ResourceDescriptionList>& first,
                                       const std::optional<ResourceDescriptionList>& second);
};

} // namespace tavmesh
