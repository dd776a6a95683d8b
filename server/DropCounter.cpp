/*
 * Counts drops and rations the log lines about them with two atomics and no lock.
 */
#include "server/DropCounter.h"

namespace tavmesh::server {

bool DropCounter::count() {
    total_.fetch_add(1, std::memory_order_relaxed);
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep due = nextLog_.load(std::memory_order_relaxed);
    if (now < due) {
        return false;
    }
    const Clock::rep next = now + std::chrono::duration_cast<Clock::duration>(kLogInterval).count();
    // Of threads racing past the same due time, one swaps in the next and gets true; the others
    // find it changed.
    return nextLog_.compare_exchange_strong(due, next, std::memory_order_relaxed);
}

} // namespace tavmesh::server
