#pragma once

#include "discovery/MatchBudget.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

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
    // Exhausts every budget, lets running and queued jobs end (they answer at once) and joins.
    ~MatchingPool();
    MatchingPool(const MatchingPool&) = delete;
    MatchingPool& operator=(const MatchingPool&) = delete;

    // False when maxJobs run and maxQueued wait already, or the pool is stopping.
    bool submit(Job job);
    const Options& options() const { return options_; }

private:
    class JobBudget;
    struct Ticket {
        Clock::duration matched{};
        std::uint64_t order = 0;
        Clock::time_point deadline;
        bool granted = false;
        bool holdsSlot = false;
        std::condition_variable wake;
    };
    struct LessMatched {
        bool operator()(const Ticket* a, const Ticket* b) const {
            return a->matched != b->matched ? a->matched < b->matched : a->order < b->order;
        }
    };
    struct Queued {
        Job job;
        Clock::time_point submitted;
    };

    void work();
    // Under the lock: waits until the ticket is handed a slot; false at its deadline or at stop.
    bool waitForSlot(Ticket& ticket, std::unique_lock<std::mutex>& lock);
    bool takeSlot(Ticket& ticket);
    // At the end of a quantum: hands the slot to a job that matched less, and waits for it back.
    bool yieldSlot(Ticket& ticket);
    void releaseSlot(Ticket& ticket);
    // Under the lock: the slot goes to the waiting job that matched least, or back to the free ones.
    void handOver();

    const Options options_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<Queued> queue_;
    std::vector<std::thread> threads_;
    int idleThreads_ = 0;
    int freeSlots_ = 0;
    std::uint64_t nextOrder_ = 0;
    std::set<Ticket*, LessMatched> waiting_;
    std::atomic<bool> stopping_{false};
};

} // namespace tavmesh::server
