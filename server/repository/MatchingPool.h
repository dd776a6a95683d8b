#pragma once

#include "discovery/MatchBudget.h"

#include <chrono>
#include <functional>
#include <memory>

namespace tavmesh::server {

// The threads that match discoveries, apart from the threads that serve connections, so that a
// costly match never holds up a login or another servlet.
//
// Each job runs on a thread of its own (at most maxJobs at once, maxQueued more wait) and matches
// only while it holds one of `slots`, which bounds the cores matching takes. A job gives up its
// slot at the end of each quantum when a job that has matched for less time so far waits for one:
// a short discovery thus overtakes long ones within a quantum instead of queuing behind them. Every
// job's budget ends at `budget` after its submission; a job still waiting for a slot then runs with
// an exhausted budget, so that it answers at once.
struct MatchingPoolOptions {
    static constexpr std::chrono::milliseconds kDefaultBudget{2000};
    static constexpr std::chrono::microseconds kDefaultQuantum{2000};
    static constexpr int kDefaultSlots = 4;
    static constexpr int kDefaultMaxJobs = 64;
    static constexpr int kDefaultMaxQueued = 1024;

    int slots = kDefaultSlots;
    int maxJobs = kDefaultMaxJobs;
    int maxQueued = kDefaultMaxQueued;
    std::chrono::milliseconds budget = kDefaultBudget;
    std::chrono::microseconds quantum = kDefaultQuantum;
};

class MatchingPool {
public:
    using Clock = MatchBudget::Clock;
    using Options = MatchingPoolOptions;

    // The job matches within the budget it is given; it runs on a pool thread.
    using Job = std::function<void(MatchBudget& budget)>;

    explicit MatchingPool(Options options = {});
    // Exhausts every budget, lets running and queued jobs end (they answer at once) and joins. On a
    // thread of the pool itself (a job let go of the pool's owner) that thread is left to end alone.
    ~MatchingPool();
    MatchingPool(const MatchingPool&) = delete;
    MatchingPool& operator=(const MatchingPool&) = delete;

    // False when maxJobs run and maxQueued wait already, or the pool is stopping or draining.
    bool submit(Job job);
    // Exhausts every budget, lets running and queued jobs end (they answer at once) and joins their
    // threads; jobs submitted meanwhile are refused, later ones run again. Not on a pool thread.
    void drain();
    const Options& options() const;

private:
    // What the threads share; each thread holds it, so it outlives a pool ended on one of them.
    struct State;
    const std::shared_ptr<State> state_;
};

} // namespace tavmesh::server
