/*
 * Holds topics, events and subscriptions in hash tables under one shared mutex. A change takes the
 * lock, looks for room in the limits that apply, then counts the record and adds it. A topic is
 * found by id, by name and in registration order, and these three indexes change together. Methods
 * ending in Locked take no lock and rely on their caller's. bytes_ stays the sum of all users'
 * shares because chargeLocked moves both at once.
 */
#include "server/store/MemoryBrokerStore.h"

#include <QDateTime>
#include <QUuid>
#include <algorithm>
#include <mutex>

namespace tavmesh::server {

namespace {

constexpr qint64 kHour = 60LL * 60 * 1000;
constexpr qint64 kDay = 24 * kHour;
// What a record costs beside its texts and bytes.
constexpr qint64 kEntryOverheadBytes = 256;
// The shortest duration, an hour: what a guest's event is kept for at most. A room's topic lives as
// long as its owner renews the room, which the broker cannot see; the room's own events are kept an
// hour, and a guest's events need not outlive them.
constexpr qint32 kGuestDuration = 0;

// Estimates a record as a fixed overhead plus two bytes per UTF-16 unit: the three-character
// address "abc" costs 256 + 3 * 2 = 262 bytes. Freeing computes the figure again, so a record's
// texts must not change while it is stored.
qint64 textBytes(std::initializer_list<const QString*> texts) {
    qint64 bytes = kEntryOverheadBytes;
    for (const QString* text : texts) {
        bytes += text->size() * qint64(sizeof(QChar));
    }
    return bytes;
}

} // namespace

MemoryBrokerStore::MemoryBrokerStore(Clock clock, Limits limits)
    : clock_(clock ? std::move(clock) : [] { return QDateTime::currentMSecsSinceEpoch(); }), limits_(limits) {
}

// Code 0 and every code outside 1 to 3, negative ones included, get the default hour.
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

qint64 MemoryBrokerStore::bytesOf(const BrokerTopicEntry& t) {
    return textBytes({&t.id, &t.name, &t.description, &t.location, &t.owner});
}

qint64 MemoryBrokerStore::bytesOf(const BrokerEventEntry& e) {
    return e.data.size() + textBytes({&e.id, &e.topicId, &e.name, &e.description, &e.location, &e.publisher});
}

qint64 MemoryBrokerStore::bytesOf(const QString& subscriber) {
    return textBytes({&subscriber});
}

qint64 MemoryBrokerStore::storedBytes() const {
    std::shared_lock lock(mutex_);
    return bytes_;
}

qint64 MemoryBrokerStore::storedBytesOf(const QString& user) const {
    std::shared_lock lock(mutex_);
    return shares_.value(user).bytes;
}

// The user's share is checked before the store, so UserFull wins when both are full. Filling a
// limit exactly is allowed: with 16777216 bytes per user and 16777000 taken, 216 more fit and 217
// do not.
BrokerStore::Outcome MemoryBrokerStore::roomLocked(const QString& user, qint64 bytes) const {
    if (shares_.value(user).bytes + bytes > limits_.maxBytesPerUser) {
        return Outcome::UserFull;
    }
    return bytes_ + bytes <= limits_.maxBytes ? Outcome::Done : Outcome::Full;
}

void MemoryBrokerStore::chargeLocked(const QString& user, qint64 bytes) {
    bytes_ += bytes;
    const auto share = shares_.find(user);
    if (share != shares_.end()) {
        share->bytes += bytes;
        // A share goes once nothing counts against it, so shares_ does not gather idle users.
        // Callers lower the topic or subscription count before freeing the bytes; the other way
        // round, an empty share would stay behind.
        if (share->bytes <= 0 && share->topics <= 0 && share->subscriptions <= 0) {
            shares_.erase(share);
        }
    } else if (bytes > 0) {
        shares_[user].bytes = bytes;
    }
}

BrokerStore::Outcome MemoryBrokerStore::roomForLocked(const Topic& topic, const BrokerEventEntry& event,
                                                      qint64 bytes) const {
    if (topic.events.size() >= limits_.maxEventsPerTopic) {
        return Outcome::Full;
    }
    // The owner is held to the topic's room, its own share and the store; everyone else must also
    // fit the guest limits. A first-time guest reads as zero, so with the defaults the 256th event
    // fits and the 257th is refused.
    if (event.publisher != topic.entry.owner) {
        const Guest guest = topic.guests.value(event.publisher);
        if (guest.events >= limits_.maxEventsPerGuest || guest.bytes + bytes > limits_.maxBytesPerGuest) {
            return Outcome::UserFull;
        }
    }
    return roomLocked(event.publisher, bytes);
}

void MemoryBrokerStore::countLocked(Topic& topic, const BrokerEventEntry& event, int sign) {
    // Stored events are const, so this gives back exactly what was charged.
    const qint64 bytes = bytesOf(event);
    chargeLocked(event.publisher, sign * bytes);
    if (event.publisher == topic.entry.owner) {
        return;
    }
    Guest& guest = topic.guests[event.publisher];
    guest.events += sign;
    guest.bytes += sign * bytes;
    if (guest.events <= 0) {
        topic.guests.remove(event.publisher);
    }
}

void MemoryBrokerStore::pruneLocked(Topic& topic, qint64 now) {
    // Counting an event out touches the shares and guests but not the list being filtered, so the
    // predicate can do it.
    topic.events.removeIf([this, &topic, now](const std::shared_ptr<const BrokerEventEntry>& e) {
        if (e->keptUntil > now) {
            return false;
        }
        countLocked(topic, *e, -1);
        return true;
    });
}

BrokerStore::Outcome MemoryBrokerStore::roomForTopicLocked(const BrokerTopicEntry& entry) const {
    if (topics_.size() >= limits_.maxTopics) {
        return Outcome::Full;
    }
    if (shares_.value(entry.owner).topics >= limits_.maxTopicsPerUser) {
        return Outcome::UserFull;
    }
    return roomLocked(entry.owner, bytesOf(entry));
}

void MemoryBrokerStore::insertTopicLocked(const Topic& topic) {
    chargeLocked(topic.entry.owner, bytesOf(topic.entry));
    ++shares_[topic.entry.owner].topics;
    idsByName_.insert(topic.entry.name, topic.entry.id);
    order_.append(std::make_shared<const BrokerTopicEntry>(topic.entry));
    topics_.insert(topic.entry.id, topic);
}

std::optional<BrokerTopicEntry> MemoryBrokerStore::registerTopic(const BrokerTopicEntry& entry,
                                                                 Outcome* outcome) {
    Outcome ignored = Outcome::Done;
    Outcome& result = outcome ? *outcome : ignored;
    std::unique_lock lock(mutex_);
    result = Outcome::Done;
    // A taken name is no refusal: the existing entry comes back with Done, whoever owns it, and
    // nothing is charged.
    if (const auto id = idsByName_.constFind(entry.name); id != idsByName_.constEnd()) {
        return topics_.value(id.value()).entry;
    }
    Topic topic;
    topic.entry = entry;
    // The id is set before the room check because its characters count towards the bytes.
    topic.entry.id = newId();
    result = roomForTopicLocked(topic.entry);
    if (result != Outcome::Done) {
        return std::nullopt;
    }
    topic.entry.registrationDate = clock_();
    topic.latestDate = topic.entry.registrationDate;
    insertTopicLocked(topic);
    return topic.entry;
}

bool MemoryBrokerStore::restoreTopic(const BrokerTopicEntry& entry, qint64 latestDate) {
    std::unique_lock lock(mutex_);
    if (entry.id.isEmpty() || topics_.contains(entry.id) || idsByName_.contains(entry.name) ||
        roomForTopicLocked(entry) != Outcome::Done) {
        return false;
    }
    Topic topic;
    topic.entry = entry;
    topic.latestDate = std::max(latestDate, entry.registrationDate);
    insertTopicLocked(topic);
    return true;
}

bool MemoryBrokerStore::restoreEvent(const BrokerEventEntry& event) {
    const qint64 now = clock_();
    std::unique_lock lock(mutex_);
    const auto it = topics_.find(event.topicId);
    // The last stored event must be dated earlier, equal dates being refused too, which keeps the
    // list in strict publication order. Unlike publish, this does not drop expired events to make
    // room.
    if (it == topics_.end() || event.keptUntil <= now ||
        (!it->events.isEmpty() && it->events.last()->publicationDate >= event.publicationDate) ||
        roomForLocked(*it, event, bytesOf(event)) != Outcome::Done) {
        return false;
    }
    countLocked(*it, event, 1);
    // The topic may have been restored with a later date than its remaining events: 5000 stays
    // when an event of 4000 is added.
    it->latestDate = std::max(it->latestDate, event.publicationDate);
    it->events.append(std::make_shared<const BrokerEventEntry>(event));
    return true;
}

std::optional<BrokerTopicEntry> MemoryBrokerStore::topic(const QString& id) const {
    std::shared_lock lock(mutex_);
    const auto it = topics_.constFind(id);
    return it == topics_.constEnd() ? std::nullopt : std::optional<BrokerTopicEntry>(it->entry);
}

BrokerTopicList MemoryBrokerStore::topics() const {
    std::shared_lock lock(mutex_);
    return order_;
}

bool MemoryBrokerStore::unregisterTopic(const QString& id) {
    std::unique_lock lock(mutex_);
    const auto it = topics_.find(id);
    if (it == topics_.end()) {
        return false;
    }
    for (const auto& e : std::as_const(it->events)) {
        chargeLocked(e->publisher, -bytesOf(*e));
    }
    for (qsizetype i = 0; i < it->subscribers.size(); ++i) {
        // Lowered before the bytes are freed, so that chargeLocked can erase a share left empty;
        // the owner's topic count below follows the same order.
        --shares_[it->subscriberUsers.at(i)].subscriptions;
        chargeLocked(it->subscriberUsers.at(i), -bytesOf(it->subscribers.at(i)));
    }
    const QString owner = it->entry.owner;
    --shares_[owner].topics;
    chargeLocked(owner, -bytesOf(it->entry));
    idsByName_.remove(it->entry.name);
    order_.removeIf([&id](const std::shared_ptr<const BrokerTopicEntry>& t) { return t->id == id; });
    topics_.erase(it);
    return true;
}

BrokerStore::Outcome MemoryBrokerStore::subscribe(const QString& topicId, const QString& address,
                                                  const QString& user, qint64* upToDate) {
    std::unique_lock lock(mutex_);
    const auto it = topics_.find(topicId);
    if (it == topics_.end()) {
        return Outcome::UnknownTopic;
    }
    // An address already there is not counted again, even when another user sends it: it stays on
    // the share of whoever subscribed it first. upToDate is still filled then, while a refusal
    // leaves it untouched.
    if (!it->subscribed.contains(address)) {
        // The user's own shares first: one who filled them is told so, whatever room the topic has.
        if (shares_.value(user).subscriptions >= limits_.maxSubscriptionsPerUser ||
            (user != it->entry.owner && it->subscribersByUser.value(user) >= limits_.maxSubscriptionsPerGuest)) {
            return Outcome::UserFull;
        }
        const qint64 bytes = bytesOf(address);
        if (const Outcome room = roomLocked(user, bytes); room != Outcome::Done) {
            return room;
        }
        if (it->subscribers.size() >= limits_.maxSubscribersPerTopic) {
            return Outcome::Full;
        }
        countSubscriptionLocked(*it, address, user, 1);
        it->subscribers.append(address);
        it->subscriberUsers.append(user);
        it->subscribed.insert(address);
    }
    *upToDate = it->latestDate;
    return Outcome::Done;
}

void MemoryBrokerStore::countSubscriptionLocked(Topic& topic, const QString& address, const QString& user,
                                                int sign) {
    shares_[user].subscriptions += sign;
    chargeLocked(user, sign * bytesOf(address));
    qsizetype& count = topic.subscribersByUser[user];
    // Users who reach zero are removed, so subscriberCounts lists just those with a subscription.
    if ((count += sign) <= 0) {
        topic.subscribersByUser.remove(user);
    }
}

BrokerStore::Outcome MemoryBrokerStore::unsubscribe(const QString& topicId, const QString& address,
                                                    bool* removed) {
    std::unique_lock lock(mutex_);
    const auto it = topics_.find(topicId);
    if (it == topics_.end()) {
        return Outcome::UnknownTopic;
    }
    *removed = it->subscribed.remove(address);
    if (*removed) {
        const qsizetype index = it->subscribers.indexOf(address);
        // Freed from the share it was counted against, not from one the caller names. This comes
        // before the removals because the user is passed as a reference into the list.
        countSubscriptionLocked(*it, address, it->subscriberUsers.at(index), -1);
        it->subscribers.removeAt(index);
        it->subscriberUsers.removeAt(index);
    }
    return Outcome::Done;
}

qsizetype MemoryBrokerStore::subscriberCount(const QString& topicId) const {
    std::shared_lock lock(mutex_);
    const auto it = topics_.constFind(topicId);
    return it == topics_.constEnd() ? 0 : it->subscribers.size();
}

QHash<QString, qsizetype> MemoryBrokerStore::subscriberCounts(const QString& topicId) const {
    std::shared_lock lock(mutex_);
    const auto it = topics_.constFind(topicId);
    return it == topics_.constEnd() ? QHash<QString, qsizetype>() : it->subscribersByUser;
}

BrokerStore::Outcome MemoryBrokerStore::publish(BrokerEventEntry* event, QStringList* subscribers,
                                                QStringList* subscriberUsers) {
    const qint64 now = clock_();
    std::unique_lock lock(mutex_);
    const auto it = topics_.find(event->topicId);
    if (it == topics_.end()) {
        return Outcome::UnknownTopic;
    }
    // Set before the size is taken, as the id's length counts. On a refusal for lack of room the
    // event keeps the new id and any shortened duration, but its dates are not set.
    event->id = newId();
    if (event->publisher != it->entry.owner) {
        event->duration = kGuestDuration;
    }
    const qint64 bytes = bytesOf(*event);
    // Expired events are dropped only when room is lacking, since that scans the whole topic. Room
    // is then checked afresh, because dropping this topic's events may not relieve the limit that
    // refused.
    if (roomForLocked(*it, *event, bytes) != Outcome::Done) {
        pruneLocked(*it, now);
        if (const Outcome room = roomForLocked(*it, *event, bytes); room != Outcome::Done) {
            return room;
        }
    }
    countLocked(*it, *event, 1);
    // Strictly later than anything dated on the topic, even when the clock stands still or falls
    // back: with latestDate 1000 and now 1000 or 900, the event gets 1001, and an hour's duration
    // makes keptUntil 3601001.
    event->publicationDate = std::max(now, it->latestDate + 1);
    event->keptUntil = event->publicationDate + keptFor(event->duration);
    it->latestDate = event->publicationDate;
    it->events.append(std::make_shared<const BrokerEventEntry>(*event));
    *subscribers = it->subscribers;
    if (subscriberUsers) {
        *subscriberUsers = it->subscriberUsers;
    }
    return Outcome::Done;
}

std::optional<BrokerEventEntry> MemoryBrokerStore::event(const QString& topicId,
                                                         const QString& eventId) const {
    std::shared_lock lock(mutex_);
    const auto it = topics_.constFind(topicId);
    if (it == topics_.constEnd()) {
        return std::nullopt;
    }
    // A linear search that ignores keptUntil: an event past it is still found until dropped.
    for (const auto& e : it->events) {
        if (e->id == eventId) {
            return *e;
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
        if (it->events.at(i)->id == eventId) {
            *removed = *it->events.takeAt(i);
            // latestDate stays as it is, so the date of a removed newest event is not given out
            // again.
            countLocked(*it, *removed, -1);
            return Outcome::Done;
        }
    }
    return Outcome::UnknownEvent;
}

// readable runs with the shared lock held, so it must not call back into the store. The lists are
// implicitly shared copies, so later changes to a topic do not alter the snapshot.
BrokerEventSnapshot MemoryBrokerStore::events(const std::function<bool(const BrokerTopicEntry&)>& readable,
                                              const QString& onlyTopicId) const {
    BrokerEventSnapshot snapshot;
    snapshot.now = clock_();
    std::shared_lock lock(mutex_);
    const auto take = [&](const QString& id) {
        const auto it = topics_.constFind(id);
        if (it != topics_.constEnd() && !it->events.isEmpty() && readable(it->entry)) {
            snapshot.topics.append(it->events);
        }
    };
    // Null asks for all topics; an empty but non-null string is looked up as an id.
    if (!onlyTopicId.isNull()) {
        take(onlyTopicId);
        return snapshot;
    }
    for (const auto& topic : order_) {
        take(topic->id);
    }
    return snapshot;
}

} // namespace tavmesh::server
