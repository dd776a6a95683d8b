// The server operations of a topic: each makes its checks, sends one request through the topic's
// broker manager and updates the topic, the manager's last-pulled times and the notifier.
#include "broker/BrokerAccess.h"
#include "broker/BrokerManager.h"
#include "broker/BrokerNotifier.h"
#include "broker/BrokerSecurityChecker.h"
#include "broker/BrokerUtils.h"
#include "broker/TavEventFilter.h"
#include "broker/TavTopic.h"
#include "broker/TavTopicEvent.h"
#include "core/NetworkMessageXml.h"
#include "core/SessionRefusal.h"
#include "core/Tavmesh.h"

#include <algorithm>

namespace tavmesh {

// The reply's payloads in the server's order. After a successful send() there are at least two, so
// callers may take at(0) and at(1) unchecked.
struct TavTopic::Reply {
    QStringList values;
};

namespace {

// What "Subscribe" and "UnSubscribe" name besides the session: the topic and this device's push address.
QList<std::pair<const char*, QString>> subscriptionOf(const TavTopic& topic, const BrokerManager& manager) {
    // Both operations send the same three values, so an unsubscription names exactly what the
    // subscription named.
    return {{TavTopic::kTopicIdKey, topic.registredID()},
            {TavTopic::kDeviceIdKey, Tavmesh::instance()->deviceID()},
            {TavTopic::kBrokerNameKey, manager.brokerName()}};
}

} // namespace

// Safe to repeat: once a session is held it returns at once. Without a broker manager it still
// fills an empty owner but asks for no session.
void TavTopic::start() {
    {
        std::lock_guard lock(recordMutex());
        if (!isInit_ || isCommunicating_) {
            return;
        }
    }
    if (owner().isEmpty()) {
        setOwner(BrokerAccess::currentLogin());
    }
    if (!broker()) {
        return;
    }
    // Not under the record's lock: the login may block.
    const QString sessionId = BrokerAccess::sessionIdFor(Tavmesh::instance()->broker());
    std::lock_guard lock(recordMutex());
    // Another thread may have finished its own start during the login; its session is kept and
    // this one is dropped.
    if (isCommunicating_) {
        return;
    }
    sessionID_ = sessionId;
    // A null id means no session was had. The topic stays not communicating, so the next start()
    // tries again.
    isCommunicating_ = !sessionId.isNull();
}

// A reply counts when it came, holds two parameters or more and is no exception.
bool TavTopic::send(const char* operation, const QList<std::pair<const char*, QString>>& parameters,
                    Reply* reply) {
    const auto manager = broker();
    if (!manager) {
        return false;
    }
    // The session was had for the broker's address (start); one the broker no longer takes is
    // renewed there, and the topic keeps the new one.
    const QString url = Tavmesh::instance()->broker();
    const QString held = sessionID();
    QString sessionId = held;
    const auto response =
        SessionRefusal::sendRenewing(url, &sessionId, [&](const QString& id) -> std::shared_ptr<NetworkMessageXml> {
            // Built afresh for each attempt, because the session id is part of the payload and a
            // renewed one must replace the refused one.
            auto request = std::make_shared<NetworkMessageXml>(QStringLiteral(""), QLatin1String(operation),
                                                               QLatin1String(kMsgTypeRequest), QStringLiteral(""));
            request->addPayload(id, QLatin1String(kSessionIdKey));
            for (const auto& [key, value] : parameters) {
                request->addPayload(value, QLatin1String(key));
            }
            auto answer = std::make_shared<NetworkMessageXml>();
            // A null answer stands for a failed request and ends in the false return below.
            return manager->sendRequest(request, answer) ? answer : nullptr;
        });
    if (sessionId != held) {
        std::lock_guard lock(recordMutex());
        // Stored only if the topic still has the id this request began with, so a session another
        // thread has put there meanwhile is not overwritten.
        if (sessionID_ == held) {
            sessionID_ = sessionId;
        }
    }
    // The minimum of two is what lets callers index the values: a reply with a single parameter is
    // treated as a failure.
    if (!response || response->getParameterCount() < 2 ||
        response->msgType() == QLatin1String(kMsgTypeException)) {
        return false;
    }
    for (qsizetype i = 0; i < response->getParameterCount(); ++i) {
        // An absent payload becomes a null text instead of being skipped, which keeps the later
        // values at their positions.
        reply->values.append(response->getPayloadWithIndex(i).value_or(QString()));
    }
    return true;
}

int TavTopic::registerTopic() {
    start();
    const auto manager = broker();
    if (!isCommunicating() || sessionID().isNull() || !manager) {
        return kResultFailed;
    }
    Reply reply;
    if (!send(kRegisterTopic, {{kTopicKey, BrokerUtils::createStringOfTavTopic(*this)}}, &reply)) {
        return kResultFailed;
    }
    // The reply carries the date first and the id second, as it does for publishing.
    setRegistrationDate(reply.values.at(0));
    setRegistredID(reply.values.at(1));
    // A topic the manager already counts as registered keeps its last-pulled time; otherwise
    // pulling starts from the registration date.
    if (!manager->isTopicRegistred(*this)) {
        manager->setTopicLastPulledTimeFor(*this, BrokerUtils::stringToDate(reply.values.at(0)));
    }
    return kResultAccepted;
}

int TavTopic::unregisterTopic() {
    start();
    const auto manager = broker();
    if (!isCommunicating() || !isRegistred() || !manager) {
        return kResultFailed;
    }
    // Checked after the preconditions, so an unregistered topic gives kResultFailed whoever asks.
    // In subscribe() the access check comes first and the refusal wins.
    if (owner() != BrokerAccess::currentLogin()) {
        return kResultRefused;
    }
    Reply reply;
    if (!send(kUnregisterTopic, {{kTopicIdKey, registredID()}}, &reply)) {
        return kResultFailed;
    }
    // Done while the topic still has its id, since the manager is handed the topic itself and
    // last-pulled times are asked for by id.
    manager->removeTopicLastPulledTimeFor(*this);
    setRegistredID(QStringLiteral(""));
    return kResultAccepted;
}

int TavTopic::subscribe() {
    start();
    if (!BrokerSecurityChecker::checkTopicSubscription(BrokerAccess::currentLogin(), shared_from_this())) {
        return kResultRefused;
    }
    const auto manager = broker();
    if (!isCommunicating() || !isRegistred() || !manager) {
        return kResultFailed;
    }
    Reply reply;
    if (!send(kSubscribe, subscriptionOf(*this, *manager), &reply)) {
        return kResultFailed;
    }
    // The first value becomes the last-pulled time, so getLatestTopicEvents() then asks only for
    // events published after it.
    manager->setTopicLastPulledTimeFor(*this, BrokerUtils::stringToDate(reply.values.at(0)));
    // Without a notifier the subscription on the server still counts as accepted.
    if (const auto notifier = manager->notifierManager()) {
        notifier->subscribeForNotification(shared_from_this());
    }
    return kResultAccepted;
}

int TavTopic::unSubscribe() {
    start();
    const auto manager = broker();
    // Needs a broker status above stopped, and below also a notifier that knows this topic as
    // subscribed.
    if (!manager || manager->getBrokerStatus() <= BrokerNotifier::kStatusStopped) {
        return kResultFailed;
    }
    const auto notifier = manager->notifierManager();
    if (!isCommunicating() || !isRegistred() || !notifier || !notifier->isSubscribe(registredID())) {
        return kResultFailed;
    }
    Reply reply;
    if (!send(kUnSubscribe, subscriptionOf(*this, *manager), &reply)) {
        return kResultFailed;
    }
    // Told only after the server agreed: a failed request leaves the local subscription in place.
    notifier->unSubscribeFormNotification(shared_from_this());
    return kResultAccepted;
}

int TavTopic::publishEvent(const std::shared_ptr<TavTopicEvent>& event) {
    start();
    if (!BrokerSecurityChecker::checkPublishEvent(event, shared_from_this())) {
        return kResultRefused;
    }
    if (!isCommunicating() || !isRegistred() || !event) {
        return kResultFailed;
    }
    // Set before the event is turned into text for the request, so that the event already names
    // its topic by then.
    event->setRelatedTopicID(registredID());
    event->setRelatedTopic(shared_from_this());
    Reply reply;
    if (!send(kPublish, {{kEventKey, BrokerUtils::createStringOfTavEvent(*event)}}, &reply)) {
        // The request failed, so the event gives up the topic id it was given for it.
        event->setRelatedTopicID(QStringLiteral(""));
        return kResultFailed;
    }
    // With a non-empty id stored, isPublished() turns true.
    event->setPublicationDate(reply.values.at(0));
    event->setRegistrationID(reply.values.at(1));
    return kResultAccepted;
}

// Does not call start(): on a topic without a session it gives kResultFailed once the access
// checks pass.
int TavTopic::removeEvent(const std::shared_ptr<TavTopicEvent>& event) {
    if (!BrokerSecurityChecker::checkPublishEvent(event, shared_from_this())) {
        return kResultRefused;
    }
    const QString login = BrokerAccess::currentLogin();
    // The login must be both publisher and topic owner. An owner removing somebody else's event is
    // refused, and so is a publisher on a topic of another owner.
    if (login != event->publisher() || login != owner()) {
        return kResultRefused;
    }
    if (!isCommunicating() || !isRegistred() || !event->isPublished()) {
        return kResultFailed;
    }
    Reply reply;
    if (!send(kRemoveEvent, {{kEventIdKey, event->registrationID()}, {kTopicIdKey, registredID()}}, &reply)) {
        return kResultFailed;
    }
    event->setPublicationDate(reply.values.at(0));
    event->setRegistrationID(reply.values.at(1));
    return kResultAccepted;
}

// The events of this topic after the date (all without one), each tied to the topic; false when the
// topic may not be read or has no session.
bool TavTopic::readEvents(std::optional<qint64> after, EventList* events) {
    start();
    const auto manager = broker();
    if (!BrokerSecurityChecker::checkTopicSubscription(BrokerAccess::currentLogin(), shared_from_this()) ||
        !isRegistred() || !isCommunicating() || !manager) {
        return false;
    }
    TavEventFilter filter;
    filter.specificValue(registredID(), TavEventFilter::kAttTopicID);
    if (after) {
        filter.setsAfter(*after);
    }
    *events = manager->getEventsForFilter(filter);
    for (const auto& event : std::as_const(*events)) {
        // Spares getRelatedTopic() a request for each event.
        event->setRelatedTopic(shared_from_this());
    }
    return true;
}

TavTopic::EventList TavTopic::getTopicEvents() {
    EventList events;
    // The result is dropped, so a refused read and a topic without events both give an empty list.
    // The last-pulled time is left alone.
    readEvents(std::nullopt, &events);
    return events;
}

TavTopic::EventList TavTopic::getLatestTopicEvents() {
    const auto manager = broker();
    // With no manager or no recorded time, the date is absent and the read is not limited by date.
    return getLatestTopicEventsFrom(manager ? manager->topicLastPulledTime(registredID()) : std::nullopt);
}

TavTopic::EventList TavTopic::getLatestTopicEventsFrom(std::optional<qint64> date) {
    EventList events;
    if (!readEvents(date, &events)) {
        return {};
    }
    // Starts from the given date, so the time never falls behind it. From 50, events dated 100 and
    // 90 give 100; no events give 50 again.
    std::optional<qint64> latest = date;
    for (const auto& event : std::as_const(events)) {
        const qint64 published = BrokerUtils::stringToDate(event->publicationDate());
        if (!latest || published > *latest) {
            latest = published;
        }
    }
    if (const auto manager = broker()) {
        manager->setTopicLastPulledTimeFor(*this, latest);
    }
    // By date, not by text: "100" is later than "90".
    std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
        // Events with equal dates keep the server's order, because the sort is stable.
        return BrokerUtils::stringToDate(a->publicationDate()) <
               BrokerUtils::stringToDate(b->publicationDate());
    });
    return events;
}

} // namespace tavmesh
