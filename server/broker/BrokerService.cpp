/*
 * Serves the requests of a topic broker: topics are registered and removed, subscriptions kept,
 * events published to subscribers, and both found by filter. The handlers find the session's user
 * first, then check parameters and access, and change the shared store last; a step that fails
 * ends in a refusal with its reason. A publication holds room for its pushes before it is stored,
 * and the fan-out delivers it after the answer. Queries are checked at once but matched in a pool,
 * where one job selects entries under a time budget, writes them out and sends the deferred reply.
 */
#include "server/broker/BrokerService.h"

#include "broker/BrokerUtils.h"
#include "broker/TavEventFilter.h"
#include "broker/TavTopicEvent.h"
#include "broker/TavTopicFilter.h"
#include "core/Base64.h"
#include "core/NetworkMessageXml.h"
#include "core/TAVURL.h"
#include "discovery/MatchBudget.h"
#include "server/broker/BrokerFilterMatcher.h"
#include "server/MessageReplies.h"
#include "server/MessageValues.h"
#include "server/OperationServlet.h"
#include "server/http/ReplyByteCap.h"
#include "server/proxy/FanOutMessage.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace tavmesh::server {

namespace {

constexpr const char* kFunctionRegister = "-[BrokerService registerTopic]";
constexpr const char* kFunctionSubscribe = "-[BrokerService subscribe]";
constexpr const char* kFunctionPublish = "-[BrokerService publish]";
constexpr const char* kFunctionPush = "-[BrokerService push]";
constexpr const char* kFunctionQuery = "-[BrokerService query]";
constexpr const char* kProtocol = "tavurl";

// The shares a refusal names, each logged once for a user until one of its requests goes through.
constexpr const char* kShareTopics = "topics";
constexpr const char* kShareSubscriptions = "subscriptions";
constexpr const char* kShareEvents = "events";
// Push room is refused in two ways: this share stands for a publication refused because the
// publisher's own addresses, or all pushes together, have no room; the next one for other users,
// whose pushes are dropped while the publication goes on.
constexpr const char* kShareOwnPushes = "own pushes";
constexpr const char* kSharePushes = "pushes";
constexpr const char* kShareQueries = "queries";

QString latin(const char* text) {
    return QString::fromLatin1(text);
}

constexpr auto refuse = &MessageReplies::refuse;
constexpr auto respond = &MessageReplies::respond;

QString parameter(const NetworkMessage& request, const char* key) {
    return MessageValues::forKey(request, latin(key));
}

// The user of the request's session; nothing for a missing or unknown session id.
std::optional<QString> sessionUser(const NetworkMessage& request, ServletContext& context) {
    const QString sessionId = parameter(request, TavTopic::kSessionIdKey);
    return sessionId.isEmpty() ? std::nullopt : context.sessionUser(sessionId);
}

// Ids the store gives: letters, digits, "_" and "-".
bool isValidId(const QString& id) {
    // Tested before an id reaches the store, so a malformed id and an unknown one get different
    // reasons. The ranges are ASCII on purpose of the id's form: QChar::isLetter would let letters
    // of other scripts through.
    if (id.isEmpty() || id.size() > BrokerService::kMaxIdLength) {
        return false;
    }
    return std::all_of(id.cbegin(), id.cend(), [](QChar c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
               c == u'_' || c == u'-';
    });
}

// The UTF-16 length is tested first because a text never takes fewer UTF-8 bytes than it has
// units, so an oversized one is turned away without being converted. With a limit of 4, two "é"
// fit (2 units, 4 bytes), while three pass the first test and fail the second (3 units, 6 bytes).
// Empty text does not fit, which makes a missing parameter a refusal.
bool fits(const QString& text, qsizetype maxBytes) {
    return !text.isEmpty() && text.size() <= maxBytes && text.toUtf8().size() <= maxBytes;
}

// The owner's right does not depend on the flag: a topic closed to all others stays readable to
// its owner.
bool mayRead(const QString& user, const BrokerTopicEntry& topic) {
    return user == topic.owner || topic.readAccessForAll;
}

bool mayWrite(const QString& user, const BrokerTopicEntry& topic) {
    return user == topic.owner || topic.writeAccessForAll;
}

// The session's user and the topic named under "topicID"; the reason of the refusal when one is wanting.
const char* identify(const NetworkMessage& request, ServletContext& context, const BrokerStore& store,
                     QString* user, BrokerTopicEntry* topic) {
    // The outputs may be used only when nullptr comes back: the user is already written when the
    // id or the topic is then refused. The topic is a copy of what the store held at this moment,
    // so callers still have to handle the store finding it gone when they act on it.
    const std::optional<QString> named = sessionUser(request, context);
    if (!named) {
        return BrokerService::kReasonSession;
    }
    *user = *named;
    const QString topicId = parameter(request, TavTopic::kTopicIdKey);
    if (!isValidId(topicId)) {
        return BrokerService::kReasonId;
    }
    const std::optional<BrokerTopicEntry> found = store.topic(topicId);
    if (!found) {
        return BrokerService::kReasonUnknownTopic;
    }
    *topic = *found;
    return nullptr;
}

// What a record's text adds to the encoded reply, at least: the XML form escapes its tags once more.
qint64 replyBytesOf(const QString& text, MessageForm form) {
    // Example: a text of 100 characters with 10 angle brackets and 2 ampersands counts 32 + 100 =
    // 132, and in XML 30 + 8 more, 170 in all, since a bracket grows from 1 to 4 characters and an
    // ampersand from 1 to 5. Characters are counted rather than encoded bytes, which keeps the
    // figure a lower bound.
    constexpr qint64 kElementBytes = 32;
    qint64 bytes = kElementBytes + text.size();
    if (form == MessageForm::Xml) {
        bytes += 3 * (text.count(QLatin1Char('<')) + text.count(QLatin1Char('>'))) +
                 4 * text.count(QLatin1Char('&'));
    }
    return bytes;
}

// The least a record's text takes, in characters: its texts and its data in Base64, unescaped.
qint64 leastTextSize(const BrokerTopicEntry& topic) {
    // Dates, flags and tags are left out, so the sum can only be too low: a selection refused on
    // it would not have fitted when written out either.
    return topic.id.size() + topic.name.size() + topic.description.size() + topic.location.size() +
           topic.owner.size();
}

// Base64 writes 4 characters for each 3 bytes begun: 4 bytes of data give (4 + 2) / 3 * 4 = 8, and
// no data gives 0. The division has to come before the multiplication for the rounding to work.
qint64 leastTextSize(const BrokerEventEntry& event) {
    return event.id.size() + event.topicId.size() + event.name.size() + event.description.size() +
           event.location.size() + event.publisher.size() + (event.data.size() + 2) / 3 * 4;
}

// The events of a snapshot in publication order from a date on, the earlier registered topic first
// among equal dates, those no longer kept left out; each topic's list is in publication order
// already, so the lists are merged rather than copied and sorted, and each starts at the date.
class EventsByDate {
public:
    // The snapshot is kept by reference and must outlive this object and the pointers next()
    // returns. The start in each list is found by binary search, which relies on the list being
    // sorted by publication date.
    EventsByDate(const BrokerEventSnapshot& snapshot, qint64 from) : snapshot_(snapshot) {
        heap_.reserve(size_t(snapshot.topics.size()));
        for (qsizetype topic = 0; topic < snapshot.topics.size(); ++topic) {
            const BrokerEventList& events = snapshot.topics.at(topic);
            const auto first = std::partition_point(events.cbegin(), events.cend(),
                                                    [from](const std::shared_ptr<const BrokerEventEntry>& e) {
                                                        return e->publicationDate < from;
                                                    });
            // Puts the topic's first kept event on the heap; a topic with none from the date on
            // adds nothing and takes no part in the merge.
            advance(topic, first - events.cbegin());
        }
    }
    // Nothing at the end.
    const BrokerEventEntry* next() {
        // The heap holds at most one head for a topic, its earliest event not yet returned. Taking
        // the front and putting that topic's next event in its place keeps this so, at a cost that
        // grows with the number of topics and not of events.
        if (heap_.empty()) {
            return nullptr;
        }
        std::pop_heap(heap_.begin(), heap_.end(), Later{});
        // Copied before pop_back destroys it: the index is needed to move on in the same topic and
        // to find the event returned.
        const Head head = heap_.back();
        heap_.pop_back();
        advance(head.topic, head.index + 1);
        return snapshot_.topics.at(head.topic).at(head.index).get();
    }

private:
    struct Head {
        qint64 date;
        qsizetype topic;
        qsizetype index;
    };
    struct Later {
        // The standard heap keeps its greatest element in front, so the order is reversed to bring
        // out the earliest. Heads of date 5 in topic 1, date 5 in topic 0 and date 3 in topic 2
        // come out as topic 2, topic 0, topic 1.
        bool operator()(const Head& a, const Head& b) const {
            return a.date != b.date ? a.date > b.date : a.topic > b.topic;
        }
    };
    void advance(qsizetype topic, qsizetype index) {
        const BrokerEventList& events = snapshot_.topics.at(topic);
        // An event whose keptUntil equals the snapshot's time already counts as gone. The time is
        // the snapshot's and not the clock's, so a long query judges its last event by the same
        // moment as its first.
        while (index < events.size() && events.at(index)->keptUntil <= snapshot_.now) {
            ++index;
        }
        if (index < events.size()) {
            heap_.push_back({events.at(index)->publicationDate, topic, index});
            std::push_heap(heap_.begin(), heap_.end(), Later{});
        }
    }

    const BrokerEventSnapshot& snapshot_;
    std::vector<Head> heap_;
};

} // namespace

// Members are initialised in the order the class declares them, whatever the order here: options_
// must stay declared before addresses_, which reads it. Without an authority in the options a
// default one is made, so addresses_ can be used without a null test.
BrokerService::BrokerService(std::shared_ptr<BrokerStore> store, std::shared_ptr<PushQueue> pushes,
                             QString senderAddress, BrokerServiceOptions options)
    : LoggableObject(QStringLiteral("BrokerService")), store_(std::move(store)), pushes_(std::move(pushes)),
      senderAddress_(std::move(senderAddress)), options_(options),
      addresses_(options_.addresses ? options_.addresses : std::make_shared<const AddressAuthority>()),
      queries_(options.maxQueriesPerUser),
      fanOut_(std::make_unique<BrokerFanOut>(options.fanOut)),
      matching_(std::make_unique<MatchingPool>(options.matching)) {}

BrokerService::~BrokerService() = default;

void BrokerService::install(const std::shared_ptr<BrokerService>& service, OperationServlet& servlet) {
    servlet.registerOperations(service, {
                                            {kRegisterTopic, &BrokerService::registerTopic},
                                            {kUnregisterTopic, &BrokerService::unregisterTopic},
                                            {kSubscribe, &BrokerService::subscribe},
                                            {kUnSubscribe, &BrokerService::unSubscribe},
                                            {kPublish, &BrokerService::publish},
                                            {kRemoveEvent, &BrokerService::removeEvent},
                                            {kGetTopics, &BrokerService::getTopics},
                                            {kGetEvents, &BrokerService::getEvents},
                                        });
    // The drain holds the service by shared pointer, so the service lives at least as long as the
    // servlet keeps this function.
    servlet.addDrain([service] { service->drain(); });
}

// The user comes from the session, and the device and broker name from the request. Subscribing
// and unsubscribing both build the address here, so the same parameters name the same
// subscription. Parts that make no valid address give a null string, which the callers test with
// isNull.
QString BrokerService::subscriberAddress(const QString& user, const QString& deviceId,
                                         const QString& brokerName) {
    const auto address = TAVURL::create(latin(kProtocol), user, deviceId, latin(kSubscriberApp),
                                        latin(kSubscriberService), latin(kSubscriberPathPrefix) + brokerName);
    return address ? address->description() : QString();
}

QString BrokerService::topicText(const BrokerTopicEntry& entry) {
    TavTopic topic(entry.name, entry.description);
    topic.setLocation(entry.location);
    topic.setOwner(entry.owner);
    topic.setRegistredID(entry.id);
    topic.setRegistrationDate(BrokerUtils::dateToString(entry.registrationDate));
    topic.setReadAccForAll(entry.readAccessForAll);
    topic.setWriteAccForAll(entry.writeAccessForAll);
    topic.setAnonyPublication(entry.anonymousPublication);
    return BrokerUtils::createStringOfTavTopic(topic);
}

// Used for query answers and for pushes alike, so a subscriber reads an event in the same form
// either way. The related topic carries its id alone; its name and description stay empty.
QString BrokerService::eventText(const BrokerEventEntry& entry) {
    const auto event = TavTopicEvent::createBlank();
    event->setName(entry.name);
    event->setRegistrationID(entry.id);
    event->setPublisher(entry.publisher);
    event->setDescription(entry.description);
    event->setLocation(entry.location);
    auto topic = TavTopic::create(QString(), QString());
    topic->setRegistredID(entry.topicId);
    event->setRelatedTopic(topic);
    event->setPublicationDate(BrokerUtils::dateToString(entry.publicationDate));
    event->setData(entry.data);
    event->setDuration(entry.duration);
    return BrokerUtils::createStringOfTavEvent(*event);
}

std::shared_ptr<NetworkMessage> BrokerService::registerTopic(const NetworkMessage& request,
                                                             ServletContext& context) {
    const std::optional<QString> user = sessionUser(request, context);
    if (!user) {
        return refuse(request, context, kReasonSession);
    }
    const QString text = parameter(request, TavTopic::kTopicKey);
    BrokerUtils reader;
    // The size is tested before the XML is parsed, so an oversized text costs no parsing and ends,
    // like an unreadable one, as a null topic.
    const auto topic = fits(text, kMaxRecordBytes) ? reader.loadTavTopicFromXMLString(text) : nullptr;
    if (!topic || topic->name().isEmpty() || topic->name().size() > kMaxNameLength) {
        return refuse(request, context, kReasonTopic);
    }
    // An empty owner stands for the session's user; naming anyone else is refused, so a topic
    // cannot be registered on another user's account.
    if (!topic->owner().isEmpty() && topic->owner() != *user) {
        return refuse(request, context, kReasonNotOwner);
    }
    // Just these fields are taken from the request. An id or registration date in its text is
    // ignored: the answer gives those of the stored entry.
    BrokerTopicEntry entry;
    entry.name = topic->name();
    entry.description = topic->description();
    entry.location = topic->location();
    entry.owner = *user;
    entry.readAccessForAll = topic->isReadAccessForAll();
    entry.writeAccessForAll = topic->isWriteAccessForAll();
    entry.anonymousPublication = topic->isAnonymousPublication();
    BrokerStore::Outcome outcome = BrokerStore::Outcome::Done;
    const std::optional<BrokerTopicEntry> stored = store_->registerTopic(entry, &outcome);
    // A user's own full share and a full store are told apart because they are logged differently:
    // the first once until a registration goes through, the second each time.
    if (!stored && outcome == BrokerStore::Outcome::UserFull) {
        if (refusals_.refused(*user, kShareTopics)) {
            log()->warnMessage(QStringLiteral("%1 has filled its own share of topics and bytes: topic %2 and "
                                              "more are refused until its share has room")
                                   .arg(*user, entry.name),
                               kFunctionRegister);
        }
        return refuse(request, context, kReasonUserFull);
    }
    if (!stored) {
        log()->warnMessage(QStringLiteral("No room for topic %1").arg(entry.name), kFunctionRegister);
        return refuse(request, context, kReasonFull);
    }
    // Marks the share as having room again, so the next time it fills up is logged anew.
    refusals_.passed(*user, kShareTopics);
    log()->debugMessage(QStringLiteral("Topic %1 is %2").arg(entry.name, stored->id), kFunctionRegister);
    // The order is part of the protocol: the date first, then the id. Subscribing and publishing
    // answer in the same order.
    return respond(request, context, {BrokerUtils::dateToString(stored->registrationDate), stored->id});
}

std::shared_ptr<NetworkMessage> BrokerService::unregisterTopic(const NetworkMessage& request,
                                                               ServletContext& context) {
    QString user;
    BrokerTopicEntry topic;
    if (const char* reason = identify(request, context, *store_, &user, &topic)) {
        return refuse(request, context, reason);
    }
    if (topic.owner != user) {
        return refuse(request, context, kReasonNotOwner);
    }
    // The topic was there in identify, but another request may have removed it since; the store's
    // answer decides.
    if (!store_->unregisterTopic(topic.id)) {
        return refuse(request, context, kReasonUnknownTopic);
    }
    return respond(request, context, {topic.id, latin(kDone)});
}

std::shared_ptr<NetworkMessage> BrokerService::subscribe(const NetworkMessage& request,
                                                         ServletContext& context) {
    QString user;
    BrokerTopicEntry topic;
    if (const char* reason = identify(request, context, *store_, &user, &topic)) {
        return refuse(request, context, reason);
    }
    if (!mayRead(user, topic)) {
        return refuse(request, context, kReasonNoReadAccess);
    }
    const QString address = subscriberAddress(user, parameter(request, TavTopic::kDeviceIdKey),
                                              parameter(request, TavTopic::kBrokerNameKey));
    // The null test comes first, so the authority is asked only about an address that could be
    // built.
    if (address.isNull() || !AddressAuthority::allowed(addresses_->mayName(address, user))) {
        return refuse(request, context, kReasonAddress);
    }
    // Filled in by the store and sent back as the date of the answer.
    qint64 upToDate = 0;
    switch (store_->subscribe(topic.id, address, user, &upToDate)) {
    case BrokerStore::Outcome::Done:
        refusals_.passed(user, kShareSubscriptions);
        break;
    case BrokerStore::Outcome::Full:
        return refuse(request, context, kReasonFull);
    case BrokerStore::Outcome::UserFull:
        if (refusals_.refused(user, kShareSubscriptions)) {
            log()->warnMessage(QStringLiteral("%1 has filled its own share of subscriptions (in all, or to topic "
                                              "%2, which it does not own): more are refused until it has room")
                                   .arg(user, topic.id),
                               kFunctionSubscribe);
        }
        return refuse(request, context, kReasonUserFull);
    // What remains, such as a topic removed since identify looked it up, is answered as an unknown
    // topic.
    default:
        return refuse(request, context, kReasonUnknownTopic);
    }
    return respond(request, context, {BrokerUtils::dateToString(upToDate), topic.id});
}

std::shared_ptr<NetworkMessage> BrokerService::unSubscribe(const NetworkMessage& request,
                                                           ServletContext& context) {
    QString user;
    BrokerTopicEntry topic;
    if (const char* reason = identify(request, context, *store_, &user, &topic)) {
        return refuse(request, context, reason);
    }
    const QString address = subscriberAddress(user, parameter(request, TavTopic::kDeviceIdKey),
                                              parameter(request, TavTopic::kBrokerNameKey));
    if (address.isNull() || !AddressAuthority::allowed(addresses_->mayName(address, user))) {
        return refuse(request, context, kReasonAddress);
    }
    // Tells a removed subscription from one that did not exist. Both are answered normally, with a
    // different second value, so repeating the request is not an error.
    bool removed = false;
    if (store_->unsubscribe(topic.id, address, &removed) != BrokerStore::Outcome::Done) {
        return refuse(request, context, kReasonUnknownTopic);
    }
    return respond(request, context, {topic.id, latin(removed ? kDone : BrokerUtils::kFalse)});
}

std::shared_ptr<NetworkMessage> BrokerService::publish(const NetworkMessage& request,
                                                       ServletContext& context) {
    const std::optional<QString> user = sessionUser(request, context);
    if (!user) {
        return refuse(request, context, kReasonSession);
    }
    const QString text = parameter(request, TavTopic::kEventKey);
    BrokerUtils reader;
    const auto event = fits(text, kMaxEventBytes) ? reader.loadTavEventFromXMLString(text) : nullptr;
    // The topic is named inside the event's text and not as a parameter, so identify cannot be
    // used and its checks are made here one by one.
    if (!event || !isValidId(event->getRelatedTopicID())) {
        return refuse(request, context, kReasonEvent);
    }
    const std::optional<BrokerTopicEntry> topic = store_->topic(event->getRelatedTopicID());
    if (!topic) {
        return refuse(request, context, kReasonUnknownTopic);
    }
    if (!mayWrite(*user, *topic)) {
        return refuse(request, context, kReasonNoWriteAccess);
    }
    // As with a topic's owner, an empty publisher stands for the session's user and another user's
    // name is refused; the entry takes the session's user in both cases.
    if (!event->publisher().isEmpty() && event->publisher() != *user) {
        return refuse(request, context, kReasonNotPublisher);
    }
    BrokerEventEntry entry;
    entry.topicId = topic->id;
    entry.name = event->name();
    entry.description = event->description();
    entry.location = event->location();
    entry.publisher = *user;
    entry.data = event->data();
    entry.duration = event->duration();
    // Room for its pushes is held before it is stored: a publication refused for want of it is
    // never seen. Each push counts against the user whose address it goes to: only the publisher's
    // own can refuse the publication, another user's beyond that user's share are dropped.
    BrokerFanOut::Reservation reservation;
    if (pushing()) {
        if (!fanOut_->reserve(*user, store_->subscriberCounts(topic->id), &reservation)) {
            if (refusals_.refused(*user, kShareOwnPushes)) {
                log()->warnMessage(QStringLiteral("Events of %1 on %2 refused: too many pushes to its own addresses, "
                                                  "or in all, wait")
                                       .arg(*user, topic->id),
                                   kFunctionPublish);
            }
            return refuse(request, context, kReasonBusy);
        }
        // Reset as soon as the room is held, whatever the store then says: this share concerns
        // pushes, and the events' share is noted separately below.
        refusals_.passed(*user, kShareOwnPushes);
        notePushShares(reservation);
    }
    QStringList subscribers;
    QStringList subscriberUsers;
    // The entry is passed by pointer because the store completes it: the id and publication date
    // that are pushed and answered below are read from it after this call.
    const BrokerStore::Outcome outcome = store_->publish(&entry, &subscribers, &subscriberUsers);
    // Every outcome but Done gives the held room back before the switch returns; otherwise refused
    // publications would use up the users' shares. When nothing is pushed the reservation is still
    // the empty one it was made as.
    if (outcome != BrokerStore::Outcome::Done) {
        fanOut_->release(reservation);
    }
    switch (outcome) {
    case BrokerStore::Outcome::Done:
        refusals_.passed(*user, kShareEvents);
        break;
    case BrokerStore::Outcome::Full:
        log()->warnMessage(QStringLiteral("Topic %1 is full").arg(topic->id), kFunctionPublish);
        return refuse(request, context, kReasonFull);
    case BrokerStore::Outcome::UserFull:
        if (refusals_.refused(*user, kShareEvents)) {
            log()->warnMessage(QStringLiteral("%1 has filled its own share of events (in all, or on topic %2, "
                                              "which it does not own): more are refused until it has room")
                                   .arg(*user, topic->id),
                               kFunctionPublish);
        }
        return refuse(request, context, kReasonUserFull);
    default:
        return refuse(request, context, kReasonUnknownTopic);
    }
    // From here the reservation belongs to push, and the lists are moved with it. The entry is
    // passed by reference and stays valid for the answer below.
    push(entry, std::move(reservation), std::move(subscribers), std::move(subscriberUsers));
    return respond(request, context, {BrokerUtils::dateToString(entry.publicationDate), entry.id});
}

// Both the queue and a sender address are needed. Publishing asks this before reserving and push
// asks it again before submitting, so the two must keep using the same test: a reservation made
// but not submitted would hold its room for good.
bool BrokerService::pushing() const {
    return pushes_ && !senderAddress_.isEmpty();
}

// A user whose pushes are dropped is logged at the first drop, and one whose pushes are held has
// its warning reset, so the next time its share fills is logged again.
void BrokerService::notePushShares(const BrokerFanOut::Reservation& reservation) {
    for (const QString& dropped : reservation.dropped) {
        if (refusals_.refused(dropped, kSharePushes)) {
            log()->warnMessage(QStringLiteral("Pushes to the addresses of %1 are dropped: its share of waiting pushes "
                                              "is full (its subscriptions catch up with what they missed)")
                                   .arg(dropped),
                               kFunctionPush);
        }
    }
    for (auto it = reservation.held.cbegin(); it != reservation.held.cend(); ++it) {
        refusals_.passed(it.key(), kSharePushes);
    }
}

void BrokerService::push(const BrokerEventEntry& event, BrokerFanOut::Reservation reservation,
                         QStringList subscribers, QStringList subscriberUsers) {
    if (!pushing()) {
        if (!subscribers.isEmpty()) {
            log()->debugMessage(
                QStringLiteral("Event %1 not pushed to %2 subscribers: no push queue or sender address")
                    .arg(event.id)
                    .arg(subscribers.size()),
                kFunctionPush);
        }
        return;
    }
    // The delivery holds what it needs itself: it may run after the service is gone. The push is
    // made at its first turn, on the fan-out's thread, after the publication was answered.
    auto deliver = [pushes = pushes_, counter = pushCounter_, event, sender = senderAddress_,
                    pushTemplate = std::shared_ptr<const FanOutMessage>(),
                    log = log()](const QStringList& addresses) mutable {
        // The template is kept in the function object between calls, which is why the lambda is
        // mutable: the first batch of addresses builds it and later batches of the same event use
        // it again.
        if (!pushTemplate) {
            // The raw value of the XML form is its Base64 text: the message is encoded once, and
            // each subscriber's copy differs only in its message id and address.
            auto message = std::make_shared<NetworkMessageXml>(QString(), latin(PushQueue::kSendData),
                                                               latin(kMsgTypeRequest), sender, QString());
            message->addPayload(Base64::encode(eventText(event).toUtf8()), latin(PushQueue::kContentKey));
            pushTemplate = std::make_shared<const FanOutMessage>(std::move(message), true);
        }
        // The copies are made where they go: the push queue writes each once.
        QList<std::pair<QString, QString>> copies;
        copies.reserve(addresses.size());
        // One atomic step claims the ids of the whole batch, so batches sharing the counter never
        // get the same id. fetch_add gives the old value and the loop adds 1 before use: from 10,
        // three addresses get 11, 12 and 13, and the counter stands at 13.
        qint64 id = counter->fetch_add(addresses.size());
        for (const QString& address : addresses) {
            copies.append({address, QString::number(++id)});
        }
        const std::vector<bool> queued = pushes->queueFanOut(*pushTemplate, copies);
        // The results follow the order of the copies, so an index names its address. A copy that
        // was not queued is logged and not tried again here.
        for (size_t i = 0; i < queued.size(); ++i) {
            if (!queued[i]) {
                log->debugMessage(
                    QStringLiteral("Event %1 not queued for %2").arg(event.id, copies.at(qsizetype(i)).first),
                    kFunctionPush);
            }
        }
    };
    // The reservation goes along with the delivery, so releasing the held room is now the
    // fan-out's task and no longer the publisher's.
    fanOut_->submit(event.topicId, std::move(reservation), std::move(subscribers), std::move(subscriberUsers),
                    std::move(deliver));
}

// Waits for the fan-out alone; the push queue is not asked whether the copies handed to it have
// gone out.
bool BrokerService::waitForPushes(std::chrono::milliseconds timeout) {
    return fanOut_->waitUntilIdle(timeout);
}

std::shared_ptr<NetworkMessage> BrokerService::removeEvent(const NetworkMessage& request,
                                                           ServletContext& context) {
    QString user;
    BrokerTopicEntry topic;
    if (const char* reason = identify(request, context, *store_, &user, &topic)) {
        return refuse(request, context, reason);
    }
    const QString eventId = parameter(request, TavTopic::kEventIdKey);
    if (!isValidId(eventId)) {
        return refuse(request, context, kReasonId);
    }
    const std::optional<BrokerEventEntry> event = store_->event(topic.id, eventId);
    if (!event) {
        return refuse(request, context, kReasonUnknownEvent);
    }
    // The caller has to be both the event's publisher and the topic's owner. An owner removing
    // another user's event is refused here, and a publisher on a topic it does not own by the next
    // test.
    if (event->publisher != user) {
        return refuse(request, context, kReasonNotPublisher);
    }
    if (topic.owner != user) {
        return refuse(request, context, kReasonNotOwner);
    }
    BrokerEventEntry removed;
    // The event may have gone since it was looked up, so a failure here has the same reason as an
    // event not found. The answer is made from what the store actually removed.
    if (store_->removeEvent(topic.id, eventId, &removed) != BrokerStore::Outcome::Done) {
        return refuse(request, context, kReasonUnknownEvent);
    }
    return respond(request, context, {BrokerUtils::dateToString(removed.publicationDate), removed.id});
}

std::shared_ptr<NetworkMessage> BrokerService::deferQuery(
    const NetworkMessage& request, ServletContext& context, const QString& user,
    std::function<std::shared_ptr<NetworkMessage>(const NetworkMessage& head, MessageForm form,
                                                  MatchBudget& budget, DeferredReply& reply)>
        query) {
    // Takes one of the user's query places. Each way out after this must give it back exactly
    // once: when no deferred reply is to be had, when the pool is full, or at the end of the job.
    // A place not given back would count against the user from then on.
    if (!queries_.take(user)) {
        if (refusals_.refused(user, kShareQueries)) {
            log()->warnMessage(QStringLiteral("%1 has %2 queries under way, its share: more are refused until "
                                              "they are answered")
                                   .arg(user)
                                   .arg(options_.maxQueriesPerUser),
                               kFunctionQuery);
        }
        return refuse(request, context, kReasonUserFull);
    }
    refusals_.passed(user, kShareQueries);
    const MessageForm form = context.form();
    // An answer without values, made now because the request and context are references that the
    // job must not use after this call returns. The job builds its answer or exception from it.
    const std::shared_ptr<NetworkMessage> head = MessageReplies::response(request, form, {});
    const std::shared_ptr<DeferredReply> reply = context.defer();
    if (!reply) {
        queries_.give(user);
        return refuse(request, context, kReasonBusy);
    }
    // The pool's jobs end before the service's members go.
    const bool queued =
        matching_->submit([this, user, head, form, reply, query = std::move(query)](MatchBudget& budget) {
            std::shared_ptr<NetworkMessage> answer = query(*head, form, budget, *reply);
            // Given back before the answer is sent, so a client that asks again as soon as it has
            // its answer is not refused for the query just finished.
            queries_.give(user);
            reply->send(std::move(answer));
        });
    if (!queued) {
        queries_.give(user);
        log()->warnMessage(QStringLiteral("%1 refused: the matching pool is full").arg(head->msgOperation()),
                           kFunctionQuery);
        return refuse(request, context, kReasonBusy);
    }
    // No message now: the job sends the answer through the deferred reply.
    return nullptr;
}

// Runs inside a pool job for topics and events alike: next gives a pointer to the next entry and
// null at the end, matches tests it, and text writes it. The selection keeps bare pointers, so the
// list or snapshot behind next must live until this returns; both callers hold it as a local of
// the job.
template <class Next, class Match, class Text>
std::shared_ptr<NetworkMessage> BrokerService::answer(const NetworkMessage& head, MessageForm form,
                                                      MatchBudget& budget, DeferredReply& reply, Next next,
                                                      Match matches, Text text) const {
    // What matches is selected first, bounded by the least its texts take; only an answer that may
    // fit is written out.
    std::vector<decltype(next())> selected;
    qint64 bytes = 0;
    // A job that got no matching slot before its deadline answers at once.
    budget.exhausted(true);
    while (const auto* entry = next()) {
        // Tested before each entry, so a spent budget ends the walk instead of running through the
        // rest.
        if (budget.exhausted()) {
            break;
        }
        // An entry also fails to match when the budget runs out during its own test. The loop
        // cannot tell the two apart; the test of the budget after it does, even when this was the
        // last entry.
        if (!matches(*entry)) {
            continue;
        }
        selected.push_back(entry);
        bytes += leastTextSize(*entry);
        // Ends the query early: with a cap of 1000 and entries of at least 400 each, the third
        // brings the sum to 1200 and the rest are not matched. A sum equal to the cap still
        // passes.
        if (bytes > options_.maxAnswerBytes) {
            return MessageReplies::exception(head, form, latin(kReasonAnswerTooLarge));
        }
    }
    // A selection cut short is answered with an exception and not sent as it is: the client could
    // not see that entries are missing.
    if (budget.wasExhausted()) {
        log()->warnMessage(QStringLiteral("%1 stopped at its budget of %2 ms")
                               .arg(head.msgOperation())
                               .arg(options_.matching.budget.count()),
                           kFunctionQuery);
        return MessageReplies::exception(head, form, latin(kReasonBudget));
    }
    // The first value is the number of entries and their texts follow: three matches give four
    // values, none gives the single value "0".
    QStringList values{QString::number(selected.size())};
    values.reserve(qsizetype(selected.size()) + 1);
    // Counted afresh, now from the texts as written and no longer from their least size.
    bytes = 0;
    qint64 replyBytes = 0;
    // Room is asked for in steps, once the count comes within half a step of what is held. With a
    // step of 100 and a small reply of up to 40, a count of 41 reserves the first 100; at 51 the
    // sum 51 + 50 passes 100 and reserves the second. Small answers reserve nothing.
    qint64 reserved = 0;
    for (const auto* entry : selected) {
        // Room among the replies waiting to be written before the next text is made: a large answer
        // that finds none is never built.
        if (replyBytes > ReplyByteCap::kSmallReplyBytes && replyBytes + kAnswerReserveStep / 2 > reserved) {
            if (!reply.reserveReplyBytes(kAnswerReserveStep)) {
                log()->debugMessage(QStringLiteral("%1 refused: replies waiting to be written leave no room "
                                                   "for its answer of %2 or more bytes")
                                        .arg(head.msgOperation())
                                        .arg(replyBytes),
                                    kFunctionQuery);
                return MessageReplies::exception(head, form, latin(kReasonBusy));
            }
            reserved += kAnswerReserveStep;
        }
        values.append(text(*entry));
        bytes += values.last().size();
        replyBytes += replyBytesOf(values.last(), form);
        // Needed although the selection passed the same cap: tags, dates and escapes were not
        // counted there, so the written texts can still exceed it.
        if (bytes > options_.maxAnswerBytes) {
            return MessageReplies::exception(head, form, latin(kReasonAnswerTooLarge));
        }
    }
    return MessageReplies::response(head, form, values);
}

std::shared_ptr<NetworkMessage> BrokerService::getTopics(const NetworkMessage& request,
                                                         ServletContext& context) {
    const std::optional<QString> user = sessionUser(request, context);
    if (!user) {
        return refuse(request, context, kReasonSession);
    }
    const QString text = parameter(request, BrokerManager::kTopicFilterKey);
    BrokerUtils reader;
    std::shared_ptr<TavTopicFilter> filter =
        fits(text, kMaxRecordBytes) ? reader.loadTavTopicFilterFromXMLString(text) : nullptr;
    // The filter is checked before anything is deferred, so a bad one is refused at once and takes
    // neither a query place nor a slot in the pool.
    if (!filter || !BrokerFilterMatcher::isValidDateValue(filter->date())) {
        return refuse(request, context, kReasonFilter);
    }
    return deferQuery(request, context, *user,
                      [this, filter = std::move(filter)](const NetworkMessage& head, MessageForm form,
                                                         MatchBudget& budget, DeferredReply& reply) {
                          // Read when the job runs, not when the request came in, so topics
                          // registered while it waited are included.
                          const BrokerTopicList topics = store_->topics();
                          qsizetype index = 0;
                          return answer(
                              head, form, budget, reply,
                              [&]() -> const BrokerTopicEntry* {
                                  // Moves the index of the enclosing job, which outlives the
                                  // lambda because answer runs to its end before the job returns.
                                  return index < topics.size() ? topics.at(index++).get() : nullptr;
                              },
                              [&](const BrokerTopicEntry& topic) {
                                  return BrokerFilterMatcher::matches(*filter, topic, &budget);
                              },
                              &BrokerService::topicText);
                      });
}

std::shared_ptr<NetworkMessage> BrokerService::getEvents(const NetworkMessage& request,
                                                         ServletContext& context) {
    const std::optional<QString> user = sessionUser(request, context);
    if (!user) {
        return refuse(request, context, kReasonSession);
    }
    const QString text = parameter(request, BrokerManager::kEventFilterKey);
    BrokerUtils reader;
    std::shared_ptr<TavEventFilter> filter =
        fits(text, kMaxRecordBytes) ? reader.loadTavEventFilterFromXMLString(text) : nullptr;
    if (!filter || !BrokerFilterMatcher::isValidDateValue(filter->date())) {
        return refuse(request, context, kReasonFilter);
    }
    // The user and the filter are captured by value: the locals of this call are gone by the time
    // the job runs.
    return deferQuery(
        request, context, *user,
        [this, user = *user, filter = std::move(filter)](const NetworkMessage& head, MessageForm form,
                                                         MatchBudget& budget, DeferredReply& reply) {
            // A topic's own reads name it exactly: only its events are looked at.
            const QString topicId = filter->topicID();
            // An empty topic id matches any topic and one starting with "*" is a pattern, so both
            // need the events of all topics the user may read. Any other value is an exact id, and
            // the snapshot is limited to that topic.
            const bool oneTopic = !topicId.isEmpty() && !topicId.startsWith(QLatin1Char('*'));
            // Only what matches is copied, as its text, up to the answer's cap.
            const BrokerEventSnapshot snapshot =
                store_->events([&user](const BrokerTopicEntry& topic) { return mayRead(user, topic); },
                               oneTopic ? topicId : QString());
            // A client reading what came since its last read skips the events before.
            EventsByDate byDate(snapshot, BrokerFilterMatcher::earliestDate(filter->date()));
            // The start date only spares work; the whole filter is still applied to each event. A
            // filter without a lower date starts at 0.
            return answer(
                head, form, budget, reply, [&] { return byDate.next(); },
                [&](const BrokerEventEntry& event) {
                    // The same budget that answer watches, so time spent in a slow pattern also
                    // ends the walk over the events.
                    return BrokerFilterMatcher::matches(*filter, event, &budget);
                },
                &BrokerService::eventText);
        });
}

} // namespace tavmesh::server
