#pragma once

#include "server/store/BrokerStore.h"

#include <QHash>
#include <QSet>
#include <functional>
#include <shared_mutex>

namespace tavmesh::server {

struct MemoryBrokerStoreLimits {
    int maxTopics = 100000;
    int maxEventsPerTopic = 100000;
    int maxSubscribersPerTopic = 100000;
    // The memory all topics, events and subscriptions take, as the store estimates it.
    qint64 maxBytes = 512LL * 1024 * 1024;
    // One user's share: the topics it owns, the events it published and its subscriptions, each a
    // small part of the totals above, so that it takes many users filling their shares, never one
    // or a few, to fill the store for the others.
    qint64 maxBytesPerUser = 16LL * 1024 * 1024;
    int maxTopicsPerUser = 1000;
    int maxSubscriptionsPerUser = 10000;
    // What one user may keep on a topic it does not own, so that a member of a room cannot fill the
    // room's topic for everyone else, nor its subscribers for the room's other members.
    int maxEventsPerGuest = 256;
    qint64 maxBytesPerGuest = 2LL * 1024 * 1024;
    int maxSubscriptionsPerGuest = 1000;
};

// The broker's state in memory, within fixed limits, each user within its share. Events are handed
// out for their duration (an hour, a day, a week or 30 days); expired ones are dropped when their
// topic, the store or the publisher's share is full. An event published on another user's topic is
// a guest's: it is kept an hour at most, and each guest keeps a bounded share of the topic. One shared_mutex: changes hold it exclusively,
// reads shared; what is handed out is a copy, events shared and never changed once stored.
class MemoryBrokerStore : public BrokerStore {
public:
    // Milliseconds since 1970.
    using Clock = std::function<qint64()>;
    using Limits = MemoryBrokerStoreLimits;

    explicit MemoryBrokerStore(Clock clock = {}, Limits limits = {});

    std::optional<BrokerTopicEntry> registerTopic(const BrokerTopicEntry& entry,
                                                  Outcome* outcome = nullptr) override;
    std::optional<BrokerTopicEntry> topic(const QString& id) const override;
    BrokerTopicList topics() const override;
    bool unregisterTopic(const QString& id) override;
    Outcome subscribe(const QString& topicId, const QString& address, const QString& user,
                      qint64* upToDate) override;
    Outcome unsubscribe(const QString& topicId, const QString& address, bool* removed) override;
    qsizetype subscriberCount(const QString& topicId) const override;
    QHash<QString, qsizetype> subscriberCounts(const QString& topicId) const override;
    Outcome publish(BrokerEventEntry* event, QStringList* subscribers, QStringList* subscriberUsers = nullptr) override;
    std::optional<BrokerEventEntry> event(const QString& topicId, const QString& eventId) const override;
    Outcome removeEvent(const QString& topicId, const QString& eventId, BrokerEventEntry* removed) override;
    BrokerEventSnapshot events(const std::function<bool(const BrokerTopicEntry&)>& readable,
                               const QString& onlyTopicId = QString()) const override;

    // What another store kept, loaded as it was: ids and dates included, counted as new records
    // are. A topic whose name or id is taken, an event of an unknown topic or one that is no longer
    // kept, and whatever a limit refuses, are left out (false). Events come in publication order.
    bool restoreTopic(const BrokerTopicEntry& entry, qint64 latestDate);
    bool restoreEvent(const BrokerEventEntry& event);

    // How long an event of that duration code is kept, in milliseconds.
    static qint64 keptFor(qint32 duration);
    // The bytes counted against the limit, in all and of one user.
    qint64 storedBytes() const;
    qint64 storedBytesOf(const QString& user) const;

private:
    struct Share {
        qint64 bytes = 0;
        int topics = 0;
        int subscriptions = 0;
    };
    struct Guest {
        qint64 bytes = 0;
        int events = 0;
    };
    struct Topic {
        BrokerTopicEntry entry;
        BrokerEventList events; // in publication order
        QStringList subscribers; // in subscription order
        QStringList subscriberUsers; // whose share each subscriber counts against, at the same index
        QSet<QString> subscribed; // the same addresses, to find one at once
        QHash<QString, qsizetype> subscribersByUser; // how many of them count against each user
        qint64 latestDate = 0;
        // What each publisher other than the owner keeps on the topic.
        QHash<QString, Guest> guests;
    };

    static QString newId();
    static qint64 bytesOf(const BrokerTopicEntry& topic);
    static qint64 bytesOf(const BrokerEventEntry& event);
    static qint64 bytesOf(const QString& subscriber);
    // Under the exclusive lock: whether that many more bytes of the user fit, Done when they do.
    Outcome roomLocked(const QString& user, qint64 bytes) const;
    // Under the exclusive lock: counts bytes (negative: frees them) in all and in the user's share.
    void chargeLocked(const QString& user, qint64 bytes);
    // Under the exclusive lock: whether a new topic fits the store and its owner's share.
    Outcome roomForTopicLocked(const BrokerTopicEntry& entry) const;
    // Under the exclusive lock: stores a topic that fits.
    void insertTopicLocked(const Topic& topic);
    // Under the exclusive lock: whether the event fits the topic and its publisher's shares.
    Outcome roomForLocked(const Topic& topic, const BrokerEventEntry& event, qint64 bytes) const;
    // Under the exclusive lock: counts a stored event (sign 1) or a dropped one (-1) against its
    // publisher's share and, for a guest, against its share of the topic.
    void countLocked(Topic& topic, const BrokerEventEntry& event, int sign);
    // Under the exclusive lock: counts a subscription of the user to the topic (sign 1) or its end (-1).
    void countSubscriptionLocked(Topic& topic, const QString& address, const QString& user, int sign);
    // Under the exclusive lock: drops the topic's expired events.
    void pruneLocked(Topic& topic, qint64 now);

    const Clock clock_;
    const Limits limits_;
    mutable std::shared_mutex mutex_;
    QHash<QString, Topic> topics_;
    QHash<QString, QString> idsByName_;
    BrokerTopicList order_;
    QHash<QString, Share> shares_;
    qint64 bytes_ = 0;
};

} // namespace tavmesh::server
