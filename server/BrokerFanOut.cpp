/*
 * Queues publications per topic and hands their pushes over on one worker thread, a limited slice
 * per turn. Room is counted first by reserve(), corrected by submit() to the real number of
 * addresses, and counted down by the worker after each slice or by release(). turns_ holds the
 * topics that wait for the worker, and jobs_ holds each topic's publications in order. One mutex
 * guards all of this state, and the worker drops it while it delivers.
 */
#include "server/BrokerFanOut.h"

#include <algorithm>

namespace tavmesh::server {

// The thread starts at once and uses the other members, so thread_ must stay the last one
// declared.
BrokerFanOut::BrokerFanOut(Options options) : options_(options), thread_([this] { work(); }) {}

BrokerFanOut::~BrokerFanOut() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so that the worker cannot miss it between testing its condition and
        // going to sleep. The join then waits for a delivery already under way.
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

bool BrokerFanOut::reserve(const QString& publisher, qint64 pushes) {
    std::lock_guard lock(mutex_);
    // Reaching a limit exactly is allowed: with 199900 held of 200000, 100 more fit and 101 do
    // not. value() adds no entry for a publisher that is refused.
    if (stopping_ || queued_ + pushes > options_.maxQueuedPushes ||
        queuedByPublisher_.value(publisher) + pushes > options_.maxQueuedPushesPerUser) {
        return false;
    }
    queued_ += pushes;
    queuedByPublisher_[publisher] += pushes;
    return true;
}

void BrokerFanOut::release(const QString& publisher, qint64 pushes) {
    std::lock_guard lock(mutex_);
    countDownLocked(publisher, pushes);
    if (queued_ == 0) {
        idle_.notify_all();
    }
}

void BrokerFanOut::submit(const QString& publisher, const QString& topicId, qint64 reserved,
                          QStringList addresses, Deliver deliver) {
    {
        std::lock_guard lock(mutex_);
        // With 5 reserved and 3 addresses, 2 are given back; with 7 addresses the difference is
        // -2, which raises the counts without testing the limits again.
        countDownLocked(publisher, reserved - addresses.size());
        if (addresses.isEmpty() || stopping_) {
            if (queued_ == 0) {
                idle_.notify_all();
            }
            return;
        }
        const auto topic = jobs_.find(topicId);
        if (topic == jobs_.end()) {
            jobs_[topicId].push_back({publisher, std::move(addresses), 0, std::move(deliver)});
            turns_.push_back(topicId);
        } else {
            // No new turn is added: the topic is already in turns_, or the worker puts it back
            // after its delivery. A second entry would give it two turns in a round.
            topic->push_back({publisher, std::move(addresses), 0, std::move(deliver)});
        }
    }
    wake_.notify_one();
}

bool BrokerFanOut::submit(const QString& publisher, const QString& topicId, QStringList addresses,
                          Deliver deliver) {
    // Taken before the list is moved away below.
    const qint64 count = addresses.size();
    if (!reserve(publisher, count)) {
        return false;
    }
    submit(publisher, topicId, count, std::move(addresses), std::move(deliver));
    return true;
}

bool BrokerFanOut::waitUntilIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Room reserved but not yet submitted counts as queued, so it holds up this wait as well.
    return idle_.wait_for(lock, timeout, [this] { return queued_ == 0 && !working_; });
}

qint64 BrokerFanOut::queuedPushes() const {
    std::lock_guard lock(mutex_);
    return queued_;
}

// The caller holds mutex_. An entry that falls to zero is removed, so the hash does not grow with
// every publisher ever seen.
void BrokerFanOut::countDownLocked(const QString& publisher, qint64 pushes) {
    queued_ -= pushes;
    qint64& share = queuedByPublisher_[publisher];
    if ((share -= pushes) <= 0) {
        queuedByPublisher_.remove(publisher);
    }
}

void BrokerFanOut::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !turns_.empty(); });
        if (stopping_) {
            return;
        }
        const QString topicId = turns_.front();
        turns_.pop_front();
        // The job leaves its queue while handed over: a submission meanwhile may grow the hash.
        Job job = std::move(jobs_[topicId].front());
        // The topic keeps its entry even when its queue is now empty; that is how submit() sees
        // that it is being served.
        jobs_[topicId].pop_front();
        working_ = true;
        lock.unlock();
        // 600 addresses at 256 a turn go out as 0-255, 256-511 and 512-599. The lower bound of 1
        // keeps a setting of zero from making turns that never advance.
        const qsizetype end = std::min(job.addresses.size(), job.next + std::max(1, options_.pushesPerTurn));
        const qsizetype begin = job.next;
        job.deliver(begin == 0 && end == job.addresses.size() ? job.addresses : job.addresses.mid(begin, end - begin));
        job.next = end;
        lock.lock();
        working_ = false;
        countDownLocked(job.publisher, end - begin);
        // Looked up again, because a submission during the delivery may have moved the hash's
        // contents.
        std::deque<Job>& waiting = jobs_[topicId];
        const bool done = job.next >= job.addresses.size();
        if (!done) {
            // Back to the front, ahead of publications submitted meanwhile, which keeps the
            // topic's order.
            waiting.push_front(std::move(job));
        }
        if (waiting.empty()) {
            jobs_.remove(topicId);
        } else {
            // To the back of the line, so the other waiting topics come first.
            turns_.push_back(topicId);
        }
        if (queued_ == 0) {
            idle_.notify_all();
        }
        if (done) {
            // Its addresses and its delivery (the last hold on the push queue, maybe) go unlocked.
            lock.unlock();
            job = {};
            lock.lock();
        }
    }
}

} // namespace tavmesh::server
