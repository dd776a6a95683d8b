#pragma once

#include "server/BrokerStore.h"

#include <QHash>
#include <functional>
#include <shared_mutex>

namespace tavmesh::server {

struct MemoryBrokerStoreLimits {
    int maxTopics = 100000;
    int maxEventsPerTopic = 100000;
    int maxSubscribersPerTopic = 100000;
    // The memory all topics, events and subscriptions take, as the store estimates it.
    qint64 maxBytes = 512LL * 1024 * 1024;
};

// The broker's state in memory, within fixed limits. Events are handed out for their duration (an
// hour, a day, a week or 30 days); expired ones are dropped when their topic or the store is full.
// One shared_mutex: changes hold it exclusively, reads shared; what is handed out is a copy.
class MemoryBrokerStore : public BrokerStore {
public:
    // Milliseconds since 1970.
    using Clock = std::function<qint64()>;
    using Limits = MemoryBrokerStoreLimits;

    explicit MemoryBrokerStore(Clock clock = {}, Limits limits = {});

    std::optional<BrokerTopicEntry> registerTopic(const BrokerTopicEntry& entry) override;
    std::optional<BrokerTopicEntry> topic(const QString& id) const override;
    QList<BrokerTopicEntry> topics() const override;
    bool unregisterTopic(const QString& id) override;
    Outcome subscribe(const QString& topicId, const QString& address, qint64* upToDate) override;
    Outcome unsubscribe(const QString& topicId, const QString& address, bool* removed) override;
    Outcome publish(BrokerEventEntry* event, QStringList* subscribers) override;
    std::optional<BrokerEventEntry> event(const QString& topicId, const QString& eventId) const override;
    Outcome removeEvent(const QString& topicId, const QString& eventId, BrokerEventEntry* removed) override;
    QList<BrokerEventEntry> events(const std::function<bool(const BrokerTopicEntry&)>& readable,
                                   const QString& onlyTopicId = QString()) const override;

    // How long an event of that duration code is kept, in milliseconds.
    static qint64 keptFor(qint32 duration);
    // The bytes counted against the limit.
    qint64 storedBytes() const;

private:
    struct Topic {
        BrokerTopicEntry entry;
        QList<BrokerEventEntry> events; // in publication order
        QStringList subscribers;
        qint64 latestDate = 0;
    };

    static QString newId();
    static bool expired(const BrokerEventEntry& event, qint64 now);
    static qint64 bytesOf(const BrokerTopicEntry& topic);
    static qint64 bytesOf(const BrokerEventEntry& event);
    static qint64 bytesOf(const QString& subscriber);
    // Under the exclusive lock: room for that many more bytes.
    bool fitsLocked(qint64 bytes) const { return bytes_ + bytes <= limits_.maxBytes; }
    // Under the exclusive lock: drops the topic's expired events.
    void pruneLocked(Topic& topic, qint64 now);

    const Clock clock_;
    const Limits limits_;
    mutable std::shared_mutex mutex_;
    QHash<QString, Topic> topics_;
    QHash<QString, QString> idsByName_;
    QStringList order_;
    qint64 bytes_ = 0;
};

} // namespace tavmesh::server
