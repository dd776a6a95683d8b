/*
 * Runs submitted jobs on pool threads and shares a fixed number of matching slots among them, the
 * job that matched least coming first. submit queues a job; work takes it off the queue, waits for
 * a slot, runs it with a JobBudget and gives the slot back. While the job runs, shouldStop adds up
 * its matching time and may pass the slot on through yieldSlot. One mutex guards the queue, the
 * slots and the waiting set. That set is ordered by matched time, so a ticket's time must not
 * change while it waits there.
 */
#include "server/MatchingPool.h"

#include <QtGlobal>

namespace tavmesh::server {

// The budget of one job: its deadline, the pool's stop, and the quantum at which it lets a job
// that matched less go first.
class MatchingPool::JobBudget : public MatchBudget {
public:
    JobBudget(MatchingPool& pool, Ticket& ticket)
        : MatchBudget(ticket.deadline), pool_(pool), ticket_(ticket), resumed_(Clock::now()),
          quantumEnd_(resumed_ + pool.options_.quantum) {}

    // After the ticket got its slot (again).
    void resume() {
        resumed_ = Clock::now();
        quantumEnd_ = resumed_ + pool_.options_.quantum;
    }

protected:
    // Adds the time since the last check to the job's matched time. At the end of a quantum it
    // offers the slot to others, and resume then restarts the measurement so that waiting is not
    // counted as matching.
    bool shouldStop(Clock::time_point now) override {
        ticket_.matched += now - resumed_;
        resumed_ = now;
        if (now >= deadline() || pool_.stopping_.load() || !ticket_.holdsSlot) {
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
    MatchingPool& pool_;
    Ticket& ticket_;
    Clock::time_point resumed_;
    Clock::time_point quantumEnd_;
};

MatchingPool::MatchingPool(Options options) : options_(options), freeSlots_(std::max(1, options.slots)) {}

MatchingPool::~MatchingPool() {
    {
        // Setting the flag under the lock keeps a thread from missing it between testing its wait
        // condition and falling asleep. It also ends changes to threads_, which the join loop
        // reads without the lock.
        std::lock_guard lock(mutex_);
        stopping_.store(true);
        for (Ticket* ticket : waiting_) {
            ticket->wake.notify_one();
        }
    }
    queued_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

bool MatchingPool::submit(Job job) {
    std::lock_guard lock(mutex_);
    if (stopping_.load() || qsizetype(queue_.size()) >= options_.maxQueued) {
        return false;
    }
    queue_.push_back({std::move(job), Clock::now()});
    if (idleThreads_ > 0) {
        queued_.notify_one();
    }
    // Idle threads take queued jobs first; a thread more is started for each job beyond them.
    if (qsizetype(queue_.size()) > idleThreads_ && int(threads_.size()) < std::max(1, options_.maxJobs)) {
        threads_.emplace_back([this] { work(); });
    }
    return true;
}

void MatchingPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idleThreads_;
        queued_.wait(lock, [this] { return !queue_.empty() || stopping_.load(); });
        --idleThreads_;
        // Checking the queue and not the flag makes the threads finish all queued jobs before they
        // end.
        if (queue_.empty()) {
            return;
        }
        Queued next = std::move(queue_.front());
        queue_.pop_front();
        Ticket ticket;
        ticket.order = nextOrder_++;
        // Counted from submission, so time spent in the queue uses up the budget too.
        ticket.deadline = next.submitted + options_.budget;
        lock.unlock();
        JobBudget budget(*this, ticket);
        if (takeSlot(ticket)) {
            budget.resume();
        }
        next.job(budget);
        releaseSlot(ticket);
        lock.lock();
    }
}

bool MatchingPool::waitForSlot(Ticket& ticket, std::unique_lock<std::mutex>& lock) {
    ticket.granted = false;
    waiting_.insert(&ticket);
    ticket.wake.wait_until(lock, ticket.deadline, [&] { return ticket.granted || stopping_.load(); });
    // Tests the grant and not the reason for waking: a slot handed over just at the deadline or at
    // stop must be accepted, or it would be lost to the pool.
    if (!ticket.granted) {
        waiting_.erase(&ticket);
        return false;
    }
    ticket.holdsSlot = true;
    return true;
}

bool MatchingPool::takeSlot(Ticket& ticket) {
    std::unique_lock lock(mutex_);
    if (freeSlots_ > 0 && waiting_.empty()) {
        --freeSlots_;
        ticket.holdsSlot = true;
        return true;
    }
    return waitForSlot(ticket, lock);
}

bool MatchingPool::yieldSlot(Ticket& ticket) {
    std::unique_lock lock(mutex_);
    // After 2 ms of matching, a job yields to a new one with 0 ms but keeps its slot against one
    // with 4 ms.
    if (waiting_.empty() || !LessMatched()(*waiting_.begin(), &ticket)) {
        return true;
    }
    ticket.holdsSlot = false;
    handOver();
    return waitForSlot(ticket, lock);
}

void MatchingPool::releaseSlot(Ticket& ticket) {
    std::lock_guard lock(mutex_);
    if (ticket.holdsSlot) {
        ticket.holdsSlot = false;
        handOver();
    }
}

void MatchingPool::handOver() {
    if (waiting_.empty()) {
        ++freeSlots_;
        return;
    }
    Ticket* next = *waiting_.begin();
    waiting_.erase(waiting_.begin());
    next->granted = true;
    // Notified under the lock, since the ticket lives on the waiting thread's stack and may be
    // gone once that thread can go on.
    next->wake.notify_one();
}

} // namespace tavmesh::server
