#include "partnership/PartnershipManager.h"

#include <mutex>

namespace tavmesh {

std::shared_ptr<PartnershipManager> PartnershipManager::instance() {
    static std::recursive_mutex lock;
    static std::shared_ptr<PartnershipManager> shared;
    std::lock_guard guard(lock);
    if (!shared) {
        shared = std::make_shared<PartnershipManager>();
    }
    return shared;
}

} // namespace tavmesh
