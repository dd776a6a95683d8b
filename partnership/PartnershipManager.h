#pragma once

#include "core/ServiceRegistry.h"

#include <memory>

namespace tavmesh {

// The store of user profiles, groups, memberships and sharing filters. One per process.
class PartnershipManager : public PartnershipManagerBase {
public:
    static std::shared_ptr<PartnershipManager> instance();

    PartnershipManager() = default;
};

inline const bool kPartnershipManagerProvided =
    ServiceRegistry<PartnershipHooks>::provide({&PartnershipManager::instance, {}});

} // namespace tavmesh
