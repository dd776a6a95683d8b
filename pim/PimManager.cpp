#include "pim/PimManager.h"

#include <mutex>

namespace tavmesh {

std::shared_ptr<PimManager> PimManager::instance() {
    static std::recursive_mutex lock;
    static std::shared_ptr<PimManager> shared;
    std::lock_guard guard(lock);
    if (!shared) {
        shared = std::make_shared<PimManager>();
    }
    return shared;
}

} // namespace tavmesh
