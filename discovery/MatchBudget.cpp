/*
 * Reads the clock only on the 64th cheap step since the last reading or before a costly one, and
 * latches the first stop.
 */
#include "discovery/MatchBudget.h"

namespace tavmesh {

MatchBudget::MatchBudget(Clock::time_point deadline) : deadline_(deadline) {}

bool MatchBudget::exhausted(bool costlyStepNext) {
    if (exhausted_) {
        return true;
    }
    if (!costlyStepNext && ++steps_ < kStepsPerClockRead) {
        return false;
    }
    steps_ = 0;
    exhausted_ = shouldStop(Clock::now());
    return exhausted_;
}

bool MatchBudget::shouldStop(Clock::time_point now) {
    return now >= deadline_;
}

} // namespace tavmesh
