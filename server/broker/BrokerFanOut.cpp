/*
 * Queues pushes by topic and hands them over in slices from one worker thread, with limits on how
 * many may wait. A publication first reserves room, counted by user and in all, then either
 * submits its job with that reservation or releases it; submitted room is given back after the
 * job's last slice. jobs_ holds the waiting jobs of a topic and turns_ the topics due. The worker
 * takes the front topic, delivers one slice unlocked and puts the topic at the back if it has
 * more. One mutex guards counts, queues and flags.
 */
#include "server/broker/BrokerFanOut.h"

#include <algorithm>

namespace tavmesh::server {

// The worker starts inside this initializer and uses the other members at once, so thread_ must
// stay the last member declared.
BrokerFanOut::BrokerFanOut(Options options) : options_(options), thread_([this] { work(); }) {}

BrokerFanOut::~BrokerFanOut() {
    {
        // Set under the lock, so the worker cannot miss it between testing its condition and going
        // to sleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Waits for a slice being delivered to end; the worker then sees stopping_ and takes no
    // further turn.
    thread_.join();
}

bool BrokerFanOut::reserve(const QString& publisher, const QHash<QString, qsizetype>& pushesByUser,
                           Reservation* reservation) {
    *reservation = {};
    std::lock_guard lock(mutex_);
    // The publisher is tested before anything is counted, so a refusal leaves nothing to undo.
    const qint64 own = pushesByUser.value(publisher);
    if (stopping_ || queued_ + own > options_.maxQueuedPushes ||
        queuedByUser_.value(publisher) + own > options_.maxQueuedPushesPerUser) {
        return false;
    }
    for (auto it = pushesByUser.cbegin(); it != pushesByUser.cend(); ++it) {
        const qint64 pushes = it.value();
        if (pushes <= 0) {
            continue;
        }
        // A user's pushes are held or dropped as a whole. With a share of 20000 and 19990 queued,
        // 20 more would make 20010, so all 20 are dropped rather than 10 of them.
        if (it.key() != publisher && (queued_ + pushes > options_.maxQueuedPushes ||
                                      queuedByUser_.value(it.key()) + pushes > options_.maxQueuedPushesPerUser)) {
            reservation->dropped.insert(it.key());
            continue;
        }
        queued_ += pushes;
        queuedByUser_[it.key()] += pushes;
        reservation->held.insert(it.key(), pushes);
        reservation->total += pushes;
    }
    return true;
}

void BrokerFanOut::release(const Reservation& reservation) {
    std::lock_guard lock(mutex_);
    countDownLocked(reservation);
    notifyIfIdleLocked();
}

void BrokerFanOut::submit(const QString& topicId, Reservation reservation, QStringList addresses,
                          QStringList users, Deliver deliver) {
    {
        std::lock_guard lock(mutex_);
        // No job will carry this reservation, so its room is given back here, or waitUntilIdle
        // would wait for it in vain.
        if (addresses.isEmpty() || stopping_) {
            countDownLocked(reservation);
            notifyIfIdleLocked();
            return;
        }
        Job job{std::move(reservation), std::move(addresses), std::move(users), 0, std::move(deliver)};
        const auto topic = jobs_.find(topicId);
        if (topic == jobs_.end()) {
            jobs_[topicId].push_back(std::move(job));
            turns_.push_back(topicId);
        } else {
            // The topic already has its turn, or gets one when the worker is back from its slice;
            // a second entry in turns_ would break the rule of one turn a topic.
            topic->push_back(std::move(job));
        }
    }
    wake_.notify_one();
}

bool BrokerFanOut::submit(const QString& publisher, const QString& topicId, QStringList addresses,
                          Deliver deliver) {
    Reservation reservation;
    if (!reserve(publisher, {{publisher, addresses.size()}}, &reservation)) {
        return false;
    }
    submit(topicId, std::move(reservation), std::move(addresses), {}, std::move(deliver));
    return true;
}

bool BrokerFanOut::waitUntilIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Room reserved but not yet submitted or released counts in queued_ too, and so holds up this
    // wait.
    return idle_.wait_for(lock, timeout, [this] { return queued_ == 0 && turns_.empty() && !working_; });
}

qint64 BrokerFanOut::queuedPushes() const {
    std::lock_guard lock(mutex_);
    return queued_;
}

void BrokerFanOut::countDownLocked(const Reservation& reservation) {
    queued_ -= reservation.total;
    for (auto it = reservation.held.cbegin(); it != reservation.held.cend(); ++it) {
        qint64& share = queuedByUser_[it.key()];
        // Users with nothing queued leave the hash, which keeps it from growing with everyone who
        // ever had a push.
        if ((share -= it.value()) <= 0) {
            queuedByUser_.remove(it.key());
        }
    }
}

void BrokerFanOut::notifyIfIdleLocked() {
    if (queued_ == 0 && turns_.empty() && !working_) {
        idle_.notify_all();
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
        jobs_[topicId].pop_front();
        working_ = true;
        lock.unlock();
        // With 256 a turn, 600 addresses go as 0 to 255, 256 to 511 and 512 to 599. At least one
        // goes each turn, so a job always gets nearer its end.
        const qsizetype end = std::min(job.addresses.size(), job.next + std::max(1, options_.pushesPerTurn));
        const qsizetype begin = job.next;
        if (job.reservation.dropped.isEmpty() || job.users.size() != job.addresses.size()) {
            job.deliver(begin == 0 && end == job.addresses.size() ? job.addresses
                                                                  : job.addresses.mid(begin, end - begin));
        } else {
            QStringList kept;
            kept.reserve(end - begin);
            for (qsizetype i = begin; i < end; ++i) {
                if (!job.reservation.dropped.contains(job.users.at(i))) {
                    kept.append(job.addresses.at(i));
                }
            }
            if (!kept.isEmpty()) {
                job.deliver(kept);
            }
        }
        job.next = end;
        lock.lock();
        working_ = false;
        // Looked up afresh, since the hash may have changed while unlocked. The entry itself is
        // still there, as only this thread removes entries.
        std::deque<Job>& waiting = jobs_[topicId];
        const bool done = job.next >= job.addresses.size();
        if (done) {
            countDownLocked(job.reservation);
        } else {
            // Back to the front, ahead of jobs submitted meanwhile, which keeps a topic's
            // publications in order.
            waiting.push_front(std::move(job));
        }
        if (waiting.empty()) {
            jobs_.remove(topicId);
        } else {
            turns_.push_back(topicId);
        }
        notifyIfIdleLocked();
        if (done) {
            // Its addresses and its delivery (the last hold on the push queue, maybe) go unlocked.
            lock.unlock();
            job = {};
            lock.lock();
        }
    }
}

} // namespace tavmesh::server
