#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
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
};

// The broker's topics, their events and their subscribers' push addresses. The store gives the ids
// (letters, digits, "_" and "-") and the dates: a topic's publication dates strictly increase.
// Every operation may be called from any thread at once; none blocks for long.
class BrokerStore {
public:
    enum class Outcome { Done, UnknownTopic, UnknownEvent, Full };

    virtual ~BrokerStore() = default;

    // The topic already registered under the entry's name, else the entry stored with a new id and
    // the registration date now; nothing when the store is full.
    virtual std::optional<BrokerTopicEntry> registerTopic(const BrokerTopicEntry& entry) = 0;
    virtual std::optional<BrokerTopicEntry> topic(const QString& id) const = 0;
    // Every topic, in registration order.
    virtual QList<BrokerTopicEntry> topics() const = 0;
    // Drops the topic with its events and subscribers; false for an unknown topic.
    virtual bool unregisterTopic(const QString& id) = 0;

    // Adds the address to the topic's subscribers (once); upToDate gets the latest publication date
    // of the topic (its registration date before any).
    virtual Outcome subscribe(const QString& topicId, const QString& address, qint64* upToDate) = 0;
    virtual Outcome unsubscribe(const QString& topicId, const QString& address, bool* removed) = 0;

    // Stores the event on its topic with a new id and publication date (both written into it);
    // subscribers gets the topic's subscriber addresses at that moment.
    virtual Outcome publish(BrokerEventEntry* event, QStringList* subscribers) = 0;
    virtual std::optional<BrokerEventEntry> event(const QString& topicId, const QString& eventId) const = 0;
    virtual Outcome removeEvent(const QString& topicId, const QString& eventId,
                                BrokerEventEntry* removed) = 0;
    // The events still kept of the topics that `readable` accepts (of that one topic only, when an id
    // is given), each topic's in publication order.
    virtual QList<BrokerEventEntry> events(const std::function<bool(const BrokerTopicEntry&)>& readable,
                                           const QString& onlyTopicId = QString()) const = 0;
};

} // namespace tavmesh::server
