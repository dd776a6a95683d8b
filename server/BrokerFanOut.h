#pragma once

#include <QHash>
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
    // Pushes waiting to be handed to the push queue, in all and of one publisher: a publication that
    // would go beyond either is refused, so a topic of many subscribers cannot make the broker hold
    // an unbounded list of addresses.
    qint64 maxQueuedPushes = 400000;
    qint64 maxQueuedPushesPerUser = 200000;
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

    // Holds room for that many pushes of the publisher, counted against its share until handed over;
    // false (nothing held) when they would go beyond a limit, or the fan-out stops.
    bool reserve(const QString& publisher, qint64 pushes);
    // Gives back room held and not used.
    void release(const QString& publisher, qint64 pushes);
    // Queues one push to each address in the room held for `reserved` of them; a count changed since
    // is taken as it is.
    void submit(const QString& publisher, const QString& topicId, qint64 reserved, QStringList addresses,
                Deliver deliver);
    // Both at once; false (nothing queued) as for reserve.
    bool submit(const QString& publisher, const QString& topicId, QStringList addresses, Deliver deliver);
    // Waits until every push submitted so far was handed over; false at the timeout.
    bool waitUntilIdle(std::chrono::milliseconds timeout);
    qint64 queuedPushes() const;

private:
    struct Job {
        QString publisher;
        QStringList addresses;
        qsizetype next = 0;
        Deliver deliver;
    };

    void work();
    // Under the lock: the publisher's pushes handed over (or given back) leave its count.
    void countDownLocked(const QString& publisher, qint64 pushes);

    const Options options_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    // A topic has an entry while it has a job waiting or handed over; it is then in turns_ once,
    // unless its job is being handed over.
    QHash<QString, std::deque<Job>> jobs_;
    std::deque<QString> turns_;
    QHash<QString, qint64> queuedByPublisher_;
    qint64 queued_ = 0;
    bool working_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace tavmesh::server
