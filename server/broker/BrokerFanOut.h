#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tavmesh::server {

struct BrokerFanOutOptions {
    // Pushes waiting to be handed to the push queue, in all and to the addresses of one user (as
    // many as a user may subscribe, twice over), counted from a publication's answer until its last
    // push is handed over, so a topic of many subscribers cannot make the broker hold an unbounded
    // list of addresses, and one user's subscriptions fill only that user's share.
    qint64 maxQueuedPushes = 400000;
    qint64 maxQueuedPushesPerUser = 20000;
    // Pushes of one topic handed over before the next topic's turn.
    int pushesPerTurn = 256;
};

// The broker's pushes, handed to the push queue on a thread of their own so that a publication to
// many subscribers never holds up a thread that serves connections. Topics take turns, a few
// hundred pushes each, so that a large publication does not hold up the small ones behind it; a
// topic's publications go out in the order they were submitted, each to its addresses in order.
class BrokerFanOut {
public:
    using Options = BrokerFanOutOptions;
    // Hands the pushes of one turn to their addresses, in order, together (what goes to one poll
    // then leaves in one hand-off); runs on the fan-out's thread, with no lock of the fan-out held.
    using Deliver = std::function<void(const QStringList& addresses)>;

    explicit BrokerFanOut(Options options = {});
    // Stops the thread; what still waits is dropped.
    ~BrokerFanOut();
    BrokerFanOut(const BrokerFanOut&) = delete;
    BrokerFanOut& operator=(const BrokerFanOut&) = delete;

    // The room held for one publication's pushes: how many go to each user's addresses, and the
    // users whose addresses get none, their share being full.
    struct Reservation {
        QHash<QString, qint64> held;
        QSet<QString> dropped;
        qint64 total = 0;
    };

    // Holds room for a publication's pushes, each counted against the user whose address it goes to
    // (pushesByUser: how many to each). The publisher's own must fit its share and the total, else
    // false and nothing is held (also when the fan-out stops); another user's that do not fit are
    // dropped, named in the reservation, so that nobody's subscriptions make another's publication
    // fail.
    bool reserve(const QString& publisher, const QHash<QString, qsizetype>& pushesByUser,
                 Reservation* reservation);
    // Gives back room held and not used.
    void release(const Reservation& reservation);
    // Queues one push to each address in the room held, but to those whose user (at the same index
    // of users, which may be empty when nobody is dropped) the reservation drops; a count changed
    // since is taken as it is.
    void submit(const QString& topicId, Reservation reservation, QStringList addresses, QStringList users,
                Deliver deliver);
    // Pushes to addresses of the publisher's own: both at once; false (nothing queued) as for reserve.
    bool submit(const QString& publisher, const QString& topicId, QStringList addresses, Deliver deliver);
    // Waits until every push submitted so far was handed over; false at the timeout.
    bool waitUntilIdle(std::chrono::milliseconds timeout);
    qint64 queuedPushes() const;

private:
    struct Job {
        Reservation reservation;
        QStringList addresses;
        QStringList users;
        qsizetype next = 0;
        Deliver deliver;
    };

    void work();
    // Under the lock: a reservation handed over or given back leaves the counts.
    void countDownLocked(const Reservation& reservation);
    // Under the lock: tells the waiters when nothing waits or is handed over.
    void notifyIfIdleLocked();

    const Options options_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    // A topic has an entry while it has a job waiting or handed over; it is then in turns_ once,
    // unless its job is being handed over.
    QHash<QString, std::deque<Job>> jobs_;
    std::deque<QString> turns_;
    QHash<QString, qint64> queuedByUser_;
    qint64 queued_ = 0;
    bool working_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace tavmesh::server
