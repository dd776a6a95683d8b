/*
 * Holds the values of an event and finds its topic when asked. An event starts either with the
 * caller's values and the current login as publisher, or blank for a reader to fill; publishing
 * later gives it a date and an id. Copies take the values under the source's lock, and the topic
 * lookup goes through the broker manager and remembers what it found.
 */
#include "broker/TavTopicEvent.h"

#include "broker/BrokerAccess.h"
#include "broker/BrokerManager.h"
#include "broker/TavTopicFilter.h"

namespace tavmesh {

// The publisher is the login at the time of construction; a later change of login does not alter
// it. The duration keeps its default, the hour.
TavTopicEvent::TavTopicEvent(const QString& name, const QString& description, const QByteArray& data)
    : name_(name), publisher_(BrokerAccess::currentLogin()), registrationID_(QStringLiteral("")),
      description_(description), publicationDate_(QStringLiteral("0")), location_(QStringLiteral("")),
      data_(data), relatedTopicID_(QStringLiteral("")) {}

// The texts stay null here, unlike the empty texts and the "0" date of the public constructor.
TavTopicEvent::TavTopicEvent(Blank) {}

std::shared_ptr<TavTopicEvent> TavTopicEvent::create(const QString& name, const QString& description,
                                                     const QByteArray& data) {
    return std::make_shared<TavTopicEvent>(name, description, data);
}

std::shared_ptr<TavTopicEvent> TavTopicEvent::createBlank() {
    // The constructor is private, which std::make_shared could not call, hence the plain new.
    return std::shared_ptr<TavTopicEvent>(new TavTopicEvent(Blank{}));
}

std::shared_ptr<TavTopicEvent> TavTopicEvent::copy() const {
    auto event = createBlank();
    // One lock for the whole copy, so that it never mixes values from before and after a store by
    // another thread. The new event needs none, as no other thread can see it yet.
    std::lock_guard lock(recordMutex());
    event->name_ = name_;
    event->publisher_ = publisher_;
    event->registrationID_ = registrationID_;
    event->description_ = description_;
    event->publicationDate_ = publicationDate_;
    event->location_ = location_;
    // Only the pointer is copied: both events refer to the same topic object, and likewise to the
    // same broker manager.
    event->relatedTopic_ = relatedTopic_;
    event->data_ = data_;
    event->duration_ = duration_;
    event->_brokerManager = _brokerManager;
    event->relatedTopicID_ = relatedTopicID_;
    return event;
}

// An event counts as published once it has an id; a blank event's null id is empty too.
bool TavTopicEvent::isPublished() const {
    return !read(registrationID_).isEmpty();
}

QString TavTopicEvent::getDurationString(qint32 code) const {
    switch (code) {
    case kDurationDay:
        return QString::fromLatin1(kDay);
    case kDurationWeek:
        return QString::fromLatin1(kWeek);
    case kDurationMonth:
        return QString::fromLatin1(kMonth);
    default:
        // An unknown code does not survive a round trip: 9 becomes "hour", which getDurationEnum()
        // turns into 0.
        return QString::fromLatin1(kHour);
    }
}

qint32 TavTopicEvent::getDurationEnum(const QString& word) const {
    if (word == QLatin1String(kDay)) {
        return kDurationDay;
    }
    if (word == QLatin1String(kWeek)) {
        return kDurationWeek;
    }
    if (word == QLatin1String(kMonth)) {
        return kDurationMonth;
    }
    return kDurationHour;
}

// A topic already stored is returned without a request and without looking at the related id.
// Otherwise this may block on the broker, and no lock of the event is held meanwhile, so two
// threads calling at once can both ask; the later store stays.
std::shared_ptr<TavTopic> TavTopicEvent::getRelatedTopic() {
    if (auto topic = relatedTopic()) {
        return topic;
    }
    const QString topicId = getRelatedTopicID();
    const auto manager = broker();
    if (topicId.isEmpty() || !manager) {
        return nullptr;
    }
    TavTopicFilter filter;
    // An exact match on the id, not a pattern.
    filter.specificValue(topicId, TavTopicFilter::kAttRegistredID);
    const auto found = manager->getTopicsForFilter(filter);
    if (found.isEmpty()) {
        return nullptr;
    }
    // Only a found topic is remembered, which is why a failed lookup is repeated by the next call.
    setRelatedTopic(found.first());
    return found.first();
}

QString TavTopicEvent::getRelatedTopicID() const {
    return read(relatedTopicID_);
}
QString TavTopicEvent::name() const {
    return read(name_);
}
QString TavTopicEvent::publisher() const {
    return read(publisher_);
}
QString TavTopicEvent::registrationID() const {
    return read(registrationID_);
}
QString TavTopicEvent::description() const {
    return read(description_);
}
QString TavTopicEvent::publicationDate() const {
    return read(publicationDate_);
}
QString TavTopicEvent::location() const {
    return read(location_);
}
// Just the stored pointer, null before a lookup or store; getRelatedTopic() is the one that asks
// the broker.
std::shared_ptr<TavTopic> TavTopicEvent::relatedTopic() const {
    return read(relatedTopic_);
}
QByteArray TavTopicEvent::data() const {
    return read(data_);
}
qint32 TavTopicEvent::duration() const {
    return read(duration_);
}
std::shared_ptr<BrokerManager> TavTopicEvent::broker() const {
    return read(_brokerManager);
}

void TavTopicEvent::setDuration(qint32 duration) {
    store(duration_, duration);
}
void TavTopicEvent::setName(const QString& name) {
    store(name_, name);
}
void TavTopicEvent::setDescription(const QString& description) {
    store(description_, description);
}
void TavTopicEvent::setData(const QByteArray& data) {
    store(data_, data);
}
void TavTopicEvent::setLocation(const QString& location) {
    store(location_, location);
}
void TavTopicEvent::setPublisher(const QString& publisher) {
    store(publisher_, publisher);
}
void TavTopicEvent::setRegistrationID(const QString& id) {
    store(registrationID_, id);
}
void TavTopicEvent::setPublicationDate(const QString& date) {
    store(publicationDate_, date);
}
// Leaves a stored topic in place: the id matters to getRelatedTopic() only while there is none.
void TavTopicEvent::setRelatedTopicID(const QString& id) {
    store(relatedTopicID_, id);
}
void TavTopicEvent::setRelatedTopic(const std::shared_ptr<TavTopic>& topic) {
    store(relatedTopic_, topic);
}
void TavTopicEvent::setBroker(const std::shared_ptr<BrokerManager>& broker) {
    store(_brokerManager, broker);
}

} // namespace tavmesh
