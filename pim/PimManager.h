#pragma once

#include "core/ServiceRegistry.h"

#include <memory>

namespace tavmesh {

// Access to the native contacts and calendar, and message composition. One per process.
class PimManager : public PimManagerBase {
public:
    static std::shared_ptr<PimManager> instance();

    PimManager() = default;
};

inline const bool kPimManagerProvided = ServiceRegistry<PimHooks>::provide({&PimManager::instance, {}});

} // namespace tavmesh
