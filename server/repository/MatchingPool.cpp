#include "server/repository/MatchingPool.h"

#include <QtGlobal>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tavmesh::server {

struct MatchingPool::State : std::enable_shared_from_this<State> {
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
    class JobBudget;

    explicit State(Options o) : options(o), freeSlots(std::max(1, o.slots)) {}

    bool submit(Job job);
    void stop();
    void work();
    // Under the lock: waits until the ticket is handed a slot; false at its deadline or at stop.
    bool waitForSlot(Ticket& ticket, std::unique_lock<std::mutex>& lock);
    bool takeSlot(Ticket& ticket);
    // At the end of a quantum: hands the slot to a job that matched less, and waits for it back.
    bool yieldSlot(Ticket& ticket);
    void releaseSlot(Ticket& ticket);
    // Under the lock: the slot goes to the waiting job that matched least, or back to the free ones.
    void handOver();

    const Options options;
    std::mutex mutex;
    std::condition_variable queued;
    std::deque<Queued> queue;
    std::vector<std::thread> threads;
    int idleThreads = 0;
    int freeSlots = 0;
    std::uint64_t nextOrder = 0;
    std::set<Ticket*, LessMatched> waiting;
    std::atomic<bool> stopping{false};
};

// The budget of one job: its deadline, the pool's stop, and the quantum at which it lets a job
// that matched less go first.
class MatchingPool::State::JobBudget : public MatchBudget {
public:
    JobBudget(State& pool, Ticket& ticket)
        : MatchBudget(ticket.deadline), pool_(pool), ticket_(ticket), resumed_(Clock::now()),
          quantumEnd_(resumed_ + pool.options.quantum) {}

    // After the ticket got its slot (again).
    void resume() {
        resumed_ = Clock::now();
        quantumEnd_ = resumed_ + pool_.options.quantum;
    }

protected:
    bool shouldStop(Clock::time_point now) override {
        ticket_.matched += now - resumed_;
        resumed_ = now;
        if (now >= deadline() || pool_.stopping.load() || !ticket_.holdsSlot) {
            return true;
        }
        if (now < quantumEnd_) {
            return false;
        }
        if (!pool_.yieldSlot(ticket_)) {
            return true;
        }
        resume();
        return Clock::now() >= deadline();
    }

private:
    State& pool_;
    Ticket& ticket_;
    Clock::time_point resumed_;
    Clock::time_point quantumEnd_;
};

MatchingPool::MatchingPool(Options options) : state_(std::make_shared<State>(options)) {}

MatchingPool::~MatchingPool() {
    state_->stop();
}

void MatchingPool::drain() {
    state_->stop();
    std::lock_guard lock(state_->mutex);
    state_->stopping.store(false);
}

bool MatchingPool::submit(Job job) {
    return state_->submit(std::move(job));
}

const MatchingPool::Options& MatchingPool::options() const {
    return state_->options;
}

void MatchingPool::State::stop() {
    std::vector<std::thread> ending;
    {
        std::lock_guard lock(mutex);
        stopping.store(true);
        for (Ticket* ticket : waiting) {
            ticket->wake.notify_one();
        }
        // No thread is added once stopping is set.
        ending.swap(threads);
    }
    queued.notify_all();
    for (std::thread& thread : ending) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

bool MatchingPool::State::submit(Job job) {
    std::lock_guard lock(mutex);
    if (stopping.load() || qsizetype(queue.size()) >= options.maxQueued) {
        return false;
    }
    queue.push_back({std::move(job), Clock::now()});
    if (idleThreads > 0) {
        queued.notify_one();
    }
    // Idle threads take queued jobs first; a thread more is started for each job beyond them.
    if (qsizetype(queue.size()) > idleThreads && int(threads.size()) < std::max(1, options.maxJobs)) {
        threads.emplace_back([self = shared_from_this()] { self->work(); });
    }
    return true;
}

void MatchingPool::State::work() {
    std::unique_lock lock(mutex);
    for (;;) {
        ++idleThreads;
        queued.wait(lock, [this] { return !queue.empty() || stopping.load(); });
        --idleThreads;
        if (queue.empty()) {
            return;
        }
        Queued next = std::move(queue.front());
        queue.pop_front();
        Ticket ticket;
        ticket.order = nextOrder++;
        ticket.deadline = next.submitted + options.budget;
        lock.unlock();
        JobBudget budget(*this, ticket);
        if (takeSlot(ticket)) {
            budget.resume();
        }
        next.job(budget);
        releaseSlot(ticket);
        // What the job held goes before the lock is taken again: it may end the pool's owner.
        next = {};
        lock.lock();
    }
}

bool MatchingPool::State::waitForSlot(Ticket& ticket, std::unique_lock<std::mutex>& lock) {
    ticket.granted = false;
    waiting.insert(&ticket);
    ticket.wake.wait_until(lock, ticket.deadline, [&] { return ticket.granted || stopping.load(); });
    if (!ticket.granted) {
        waiting.erase(&ticket);
        return false;
    }
    ticket.holdsSlot = true;
    return true;
}

bool MatchingPool::State::takeSlot(Ticket& ticket) {
    std::unique_lock lock(mutex);
    if (freeSlots > 0 && waiting.empty()) {
        --freeSlots;
        ticket.holdsSlot = true;
        return true;
    }
    return waitForSlot(ticket, lock);
}

bool MatchingPool::State::yieldSlot(Ticket& ticket) {
    std::unique_lock lock(mutex);
    if (waiting.empty() || !LessMatched()(*waiting.begin(), &ticket)) {
        return true;
    }
    ticket.holdsSlot = false;
    handOver();
    return waitForSlot(ticket, lock);
}

void MatchingPool::State::releaseSlot(Ticket& ticket) {
    std::lock_guard lock(mutex);
    if (ticket.holdsSlot) {
        ticket.holdsSlot = false;
        handOver();
    }
}

void MatchingPool::State::handOver() {
    if (waiting.empty()) {
        ++freeSlots;
        return;
    }
    Ticket* next = *waiting.begin();
    waiting.erase(waiting.begin());
    next->granted = true;
    next->wake.notify_one();
}

} // namespace tavmesh::server
