/*
 * Counts drops under a mutex and limits how often they are reported.
 */
#include "communication/DropCounter.h"

namespace tavmesh {

std::optional<quint64> DropCounter::count(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    ++total_;
    ++unreported_;
    // Drops at 0 s, 4 s and 11 s answer 1, nothing and 2.
    if (lastLine_ && now - *lastLine_ < kLogInterval) {
        return std::nullopt;
    }
    lastLine_ = now;
    const quint64 since = unreported_;
    unreported_ = 0;
    return since;
}

quint64 DropCounter::total() const {
    std::lock_guard lock(mutex_);
    return total_;
}

} // namespace tavmesh
