/*
 * Keeps broker topics with their events and subscribers in hash tables and lists guarded by one
 * shared mutex. Three members describe the same set of topics and must change together: topics_
 * holds the data by id, idsByName_ finds the id for a name, and order_ keeps the order of
 * registration. Publishing stamps an event, appends it to its topic and hands back the subscribers
 * to notify; delivery is left to the caller. Expired events stay stored until a publish finds
 * their topic full.
 */
#include "server/MemoryBrokerStore.h"

#include <QDateTime>
#include <QUuid>
#include <mutex>

namespace tavmesh::server {

namespace {

constexpr qint64 kHour = 60LL * 60 * 1000;
constexpr qint64 kDay = 24 * kHour;

} // namespace

// An empty clock is replaced by the system time, so clock_ can be called without a check.
MemoryBrokerStore::MemoryBrokerStore(Clock clock, Limits limits)
    : clock_(clock ? std::move(clock) : [] { return QDateTime::currentMSecsSinceEpoch(); }), limits_(limits) {
}

// Unknown duration codes fall back to the shortest time, one hour, so no event is kept without
// end.
qint64 MemoryBrokerStore::keptFor(qint32 duration) {
    switch (duration) {
    case 1:
        return kDay;
    case 2:
        return 7 * kDay;
    case 3:
        return 30 * kDay;
    default:
        return kHour;
    }
}

// Letters, digits and "-" only.
QString MemoryBrokerStore::newId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// The end is exclusive: an event with duration 1 published at 0 still counts at 86,399,999 and is
// expired at 86,400,000.
bool MemoryBrokerStore::expired(const BrokerEventEntry& event, qint64 now) {
    return now - event.publicationDate >= keptFor(event.duration);
}

// Registering a known name returns the entry stored first, with its id, and ignores the other
// fields of the new one. This is looked up before the limit, so it works in a full store too.
// Nullopt means that there is no room for a new topic.
std::optional<BrokerTopicEntry> MemoryBrokerStore::registerTopic(const BrokerTopicEntry& entry) {
    std::unique_lock lock(mutex_);
    if (const auto id = idsByName_.constFind(entry.name); id != idsByName_.constEnd()) {
        return topics_.value(id.value()).entry;
    }
    if (topics_.size() >= limits_.maxTopics) {
        return std::nullopt;
    }
    Topic topic;
    topic.entry = entry;
    topic.entry.id = newId();
    topic.entry.registrationDate = clock_();
    topic.latestDate = topic.entry.registrationDate;
    idsByName_.insert(entry.name, topic.entry.id);
    order_.append(topic.entry.id);
    topics_.insert(topic.entry.id, topic);
    return topic.entry;
}

std::optional<BrokerTopicEntry> MemoryBrokerStore::topic(const QString& id) const {
    std::shared_lock lock(mutex_);
    const auto it = topics_.constFind(id);
    return it == topics_.constEnd() ? std::nullopt : std::optional<BrokerTopicEntry>(it->entry);
}

QList<BrokerTopicEntry> MemoryBrokerStore::topics() const {
    std::shared_lock lock(mutex_);
    QList<BrokerTopicEntry> all;
    all.reserve(order_.size());
    for (const QString& id : order_) {
        all.append(topics_.value(id).entry);
    }
    return all;
}

// The topic's events and subscribers go with it, and its name becomes free for a registration
// under a new id. The topic itself is erased last because its name is still read through the
// iterator.
bool MemoryBrokerStore::unregisterTopic(const QString& id) {
    std::unique_lock lock(mutex_);
    const auto it = topics_.find(id);
    if (it == topics_.end()) {
        return false;
    }
    idsByName_.remove(it->entry.name);
    order_.removeOne(id);
    topics_.erase(it);
    return true;
}

BrokerStore::Outcome MemoryBrokerStore::subscribe(const QString& topicId, const QString& address,
                                                  qint64* upToDate) {
    std::unique_lock lock(mutex_);
    const auto it = topics_.find(topicId);
    if (it == topics_.end()) {
        return Outcome::UnknownTopic;
    }
    // A repeated subscription succeeds without a second entry, even when the list is full. The
    // date handed out is that of the topic's latest event, or of its registration if it has none.
    if (!it->subscribers.contains(address)) {
        if (it->subscribers.size() >= limits_.maxSubscribersPerTopic) {
            return Outcome::Full;
        }
        it->subscribers.append(address);
    }
    *upToDate = it->latestDate;
    return Outcome::Done;
}

BrokerStore::Outcome MemoryBrokerStore::unsubscribe(const QString& topicId, const QString& address,
                                                    bool* removed) {
    std::unique_lock lock(mutex_);
    const auto it = topics_.find(topicId);
    if (it == topics_.end()) {
        return Outcome::UnknownTopic;
    }
    *removed = it->subscribers.removeOne(address);
    // Done also when the address was not subscribed; the removed flag tells the two cases apart.
    return Outcome::Done;
}

BrokerStore::Outcome MemoryBrokerStore::publish(BrokerEventEntry* event, QStringList* subscribers) {
    // Read before the lock, so a publisher that had to wait may hold an older time than the latest
    // event.
    const qint64 now = clock_();
    std::unique_lock lock(mutex_);
    const auto it = topics_.find(event->topicId);
    if (it == topics_.end()) {
        return Outcome::UnknownTopic;
    }
    // The whole list is searched for expired events only when it is full, which keeps the usual
    // publish cheap.
    if (it->events.size() >= limits_.maxEventsPerTopic) {
        it->events.removeIf([now](const BrokerEventEntry& e) { return expired(e, now); });
        if (it->events.size() >= limits_.maxEventsPerTopic) {
            return Outcome::Full;
        }
    }
    event->id = newId();
    // Dates within a topic strictly increase, even if the clock stands still or goes back: with a
    // latest date of 1000, a publish at 1000 or at 900 gets 1001, one at 1500 gets 1500. Each
    // later event is thus newer than the date subscribe handed out.
    event->publicationDate = std::max(now, it->latestDate + 1);
    it->latestDate = event->publicationDate;
    it->events.append(*event);
    *subscribers = it->subscribers;
    return Outcome::Done;
}

std::optional<BrokerEventEntry> MemoryBrokerStore::event(const QString& topicId,
                                                         const QString& eventId) const {
    std::shared_lock lock(mutex_);
    const auto it = topics_.constFind(topicId);
    if (it == topics_.constEnd()) {
        return std::nullopt;
    }
    for (const BrokerEventEntry& e : it->events) {
        if (e.id == eventId) {
            return e;
        }
    }
    return std::nullopt;
}

BrokerStore::Outcome MemoryBrokerStore::removeEvent(const QString& topicId, const QString& eventId,
                                                    BrokerEventEntry* removed) {
    std::unique_lock lock(mutex_);
    const auto it = topics_.find(topicId);
    if (it == topics_.end()) {
        return Outcome::UnknownTopic;
    }
    for (qsizetype i = 0; i < it->events.size(); ++i) {
        if (it->events.at(i).id == eventId) {
            *removed = it->events.takeAt(i);
            return Outcome::Done;
        }
    }
    return Outcome::UnknownEvent;
}

// The filter runs once per topic while the shared lock is held, so it must not call back into this
// store: a change from there would wait for its own thread.
QList<BrokerEventEntry>
MemoryBrokerStore::events(const std::function<bool(const BrokerTopicEntry&)>& readable) const {
    const qint64 now = clock_();
    std::shared_lock lock(mutex_);
    QList<BrokerEventEntry> found;
    for (const QString& id : order_) {
        // Dereferenced without a check, which holds only as long as each id in order_ is also in
        // topics_.
        const Topic& topic = *topics_.constFind(id);
        if (!readable(topic.entry)) {
            continue;
        }
        for (const BrokerEventEntry& e : topic.events) {
            if (!expired(e, now)) {
                found.append(e);
            }
        }
    }
    return found;
}

} // namespace tavmesh::server
