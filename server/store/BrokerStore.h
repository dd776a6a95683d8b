#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

namespace tavmesh::server {

struct BrokerTopicEntry {
    QString id;
    QString name;
    QString description;
    QString location;
    QString owner;
    qint64 registrationDate = 0; // milliseconds since 1970
    bool readAccessForAll = true;
    bool writeAccessForAll = true;
    bool anonymousPublication = true;
};

struct BrokerEventEntry {
    QString id;
    QString topicId;
    QString name;
    QString description;
    QString location;
    QString publisher;
    QByteArray data;
    qint32 duration = 0; // 0 hour, 1 day, 2 week, 3 month: how long the event is kept
    qint64 publicationDate = 0;
    qint64 keptUntil = 0; // the store's: the event is dropped from this moment on
};

// Topics in registration order, each shared with the store rather than copied.
using BrokerTopicList = QList<std::shared_ptr<const BrokerTopicEntry>>;

// A topic's events in publication order, each shared with the store rather than copied.
using BrokerEventList = QList<std::shared_ptr<const BrokerEventEntry>>;

// What a query reads: the events of each topic it may read, as they were at `now`; an event whose
// keptUntil is not after `now` is no longer kept.
struct BrokerEventSnapshot {
    QList<BrokerEventList> topics;
    qint64 now = 0;
};

// The broker's topics, their events and their subscribers' push addresses. The store gives the ids
// (letters, digits, "_" and "-") and the dates: a topic's publication dates strictly increase.
// Every operation may be called from any thread at once; none blocks for long.
class BrokerStore {
public:
    // Full: the store, or the topic, has no room; UserFull: the user's own share has none, or its
    // share of a topic it does not own.
    enum class Outcome { Done, UnknownTopic, UnknownEvent, Full, UserFull };

    virtual ~BrokerStore() = default;

    // The topic already registered under the entry's name, else the entry stored with a new id and
    // the registration date now, counted against its owner's share; nothing when the store or that
    // share is full (outcome says which, when given).
    virtual std::optional<BrokerTopicEntry> registerTopic(const BrokerTopicEntry& entry,
                                                          Outcome* outcome = nullptr) = 0;
    virtual std::optional<BrokerTopicEntry> topic(const QString& id) const = 0;
    // Every topic, in registration order; nothing is copied but the list.
    virtual BrokerTopicList topics() const = 0;
    // Drops the topic with its events and subscribers; false for an unknown topic.
    virtual bool unregisterTopic(const QString& id) = 0;

    // Adds the address to the topic's subscribers (once), counted against the share of the user whose
    // address it is, and against its share of the topic when the user is not the topic's owner (the
    // user's own share is checked before the topic's room, so that a refusal names it); upToDate gets the latest publication date of the topic (its registration date
    // before any).
    virtual Outcome subscribe(const QString& topicId, const QString& address, const QString& user,
                              qint64* upToDate) = 0;
    virtual Outcome unsubscribe(const QString& topicId, const QString& address, bool* removed) = 0;
    // How many subscribers the topic has now (0 for an unknown topic).
    virtual qsizetype subscriberCount(const QString& topicId) const = 0;
    // The same, by the user whose share each subscriber counts against; nothing is copied but the
    // table.
    virtual QHash<QString, qsizetype> subscriberCounts(const QString& topicId) const = 0;

    // Stores the event on its topic with a new id and publication date (both written into it),
    // counted against its publisher's share, and against its share of the topic when the publisher
    // is not the topic's owner (whose event's duration the store may shorten, also written into
    // it); subscribers gets the topic's subscriber addresses at that moment, and subscriberUsers
    // (when given) whose share each counts against, at the same index.
    virtual Outcome publish(BrokerEventEntry* event, QStringList* subscribers,
                            QStringList* subscriberUsers = nullptr) = 0;
    virtual std::optional<BrokerEventEntry> event(const QString& topicId, const QString& eventId) const = 0;
    virtual Outcome removeEvent(const QString& topicId, const QString& eventId,
                                BrokerEventEntry* removed) = 0;
    // The events of the topics that `readable` accepts (of that one topic only, when an id is given),
    // in registration order of the topics; nothing is copied but each topic's list.
    virtual BrokerEventSnapshot events(const std::function<bool(const BrokerTopicEntry&)>& readable,
                                       const QString& onlyTopicId = QString()) const = 0;
};

} // namespace tavmesh::server
