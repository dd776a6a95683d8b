#pragma once

#include <chrono>

namespace tavmesh {

// How long a matching may go on. The matcher and the stores ask exhausted() between their steps;
// once it has answered true it keeps answering true, and the matching ends at once with what it
// has, which its caller must then treat as incomplete. One budget serves one matching on one
// thread at a time.
class MatchBudget {
public:
    using Clock = std::chrono::steady_clock;
    // Cheap steps between two looks at the clock; before a costly step (a regular-expression
    // search) the clock is always read.
    static constexpr int kStepsPerClockRead = 64;

    explicit MatchBudget(Clock::time_point deadline = Clock::time_point::max());
    virtual ~MatchBudget() = default;
    MatchBudget(const MatchBudget&) = delete;
    MatchBudget& operator=(const MatchBudget&) = delete;

    bool exhausted(bool costlyStepNext = false);
    bool wasExhausted() const { return exhausted_; }
    Clock::time_point deadline() const { return deadline_; }

protected:
    // At a look at the clock: whether to stop now. The default stops at the deadline; a subclass
    // may also wait in here, to let other work go first.
    virtual bool shouldStop(Clock::time_point now);

private:
    const Clock::time_point deadline_;
    int steps_ = 0;
    bool exhausted_ = false;
};

} // namespace tavmesh
