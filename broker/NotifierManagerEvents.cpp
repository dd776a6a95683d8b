// The notifier's events: subscriptions and their file, pushes, the catch-up after a reconnection,
// and the delivery of each event, once, to the listener.
#include "broker/BrokerManager.h"
#include "broker/BrokerSenderAddress.h"
#include "broker/BrokerUtils.h"
#include "broker/EventNotificationListener.h"
#include "broker/NotifierManager.h"
#include "broker/PushedEventReader.h"
#include "broker/TavTopicEvent.h"
#include "core/FileManager.h"
#include "platform/notify/LocalNotificationCenter.h"

#include <QCoreApplication>
#include <algorithm>

namespace tavmesh {

namespace {

constexpr auto kPushFunction = "-[NotifierManager receiver:receivedMessage:fromTAVURL:withData:]";
constexpr auto kUnauthorized = "Receive a message from unauthorized broker : %1 ";
constexpr auto kReceived = "Broker Receiver received a message from %1 ";

// An id with a line break could not be read back as one line.
bool storableId(const QString& id) {
    return !id.contains(QLatin1Char('\n')) && !id.contains(QLatin1Char('\r'));
}

} // namespace

void NotifierManager::subscribeForNotification(const std::shared_ptr<TavTopic>& topic) {
    const QString id = topic ? topic->registredID() : QString();
    if (id.isEmpty()) {
        return;
    }
    std::lock_guard maps(mapsMutex_);
    subscribedTopics_.insert(id, topic);
    // A topic subscribed after the snapshot (while the receiver connects, say) is caught up from
    // the time its subscription set: what is published before the receiver is up is not lost. A
    // later resume takes a new snapshot anyway.
    if (const auto manager = manager_.lock()) {
        if (const std::optional<qint64> time = manager->topicLastPulledTime(id)) {
            const auto known = _eventTopicSnapshot.constFind(id);
            if (known == _eventTopicSnapshot.constEnd() || known.value() > *time) {
                _eventTopicSnapshot.insert(id, *time);
            }
        }
    }
    saveSubscribedTopicsLocked();
}

void NotifierManager::unSubscribeFormNotification(const std::shared_ptr<TavTopic>& topic) {
    const QString id = topic ? topic->registredID() : QString();
    if (id.isEmpty()) {
        return;
    }
    std::lock_guard maps(mapsMutex_);
    subscribedTopics_.remove(id);
    delivered_.remove(id);
    saveSubscribedTopicsLocked();
}

bool NotifierManager::isSubscribe(const QString& topicID) const {
    std::lock_guard maps(mapsMutex_);
    return subscribedTopics_.contains(topicID);
}

std::shared_ptr<TavTopic> NotifierManager::subscribedTopic(const QString& topicId) const {
    std::lock_guard maps(mapsMutex_);
    return subscribedTopics_.value(topicId);
}

// One whole-file write: a reader never meets a half-written or missing file.
void NotifierManager::saveSubscribedTopicsLocked() {
    const auto files = FileManager::instance();
    if (!files) {
        return;
    }
    QByteArray bytes("");
    for (auto it = subscribedTopics_.constBegin(); it != subscribedTopics_.constEnd(); ++it) {
        if (storableId(it.key())) {
            bytes += (QLatin1String(kSub) + QLatin1Char(':') + it.key() + QLatin1Char('\n')).toUtf8();
        }
    }
    files->writeAppData(bytes, subscriberFilePath_);
}

void NotifierManager::createEventSnapshotLocked() {
    _eventTopicSnapshot.clear();
    if (const auto manager = manager_.lock()) {
        for (auto it = subscribedTopics_.constBegin(); it != subscribedTopics_.constEnd(); ++it) {
            if (const std::optional<qint64> time = manager->topicLastPulledTime(it.key())) {
                _eventTopicSnapshot.insert(it.key(), *time);
            }
        }
    }
    // The next catch-up brings only events published after the snapshot's time: the ids of earlier
    // ones can go. A topic without a time is not caught up at all.
    for (auto topic = delivered_.begin(); topic != delivered_.end();) {
        const auto time = _eventTopicSnapshot.constFind(topic.key());
        if (time != _eventTopicSnapshot.constEnd()) {
            topic->forgetUpTo(time.value());
        }
        topic =
            time == _eventTopicSnapshot.constEnd() || topic->isEmpty() ? delivered_.erase(topic) : ++topic;
    }
}

bool NotifierManager::claim(const QString& topicId, const TavTopicEvent& event) {
    const QString id = event.registrationID();
    if (id.isEmpty()) {
        return true;
    }
    const qint64 published = BrokerUtils::stringToDate(event.publicationDate());
    std::lock_guard maps(mapsMutex_);
    return delivered_[topicId].claim(id, published);
}

bool NotifierManager::holdsPushesLocked() const {
    return (status_.load() == kStatusConnecting || catchUpRunning_) && heldPushes_.size() < kMaxHeldPushes;
}

void NotifierManager::runCatchUps() {
    for (;;) {
        {
            std::lock_guard lock(lock_);
            catchUpWanted_ = false;
        }
        TimeMap snapshot;
        {
            std::lock_guard maps(mapsMutex_);
            snapshot = _eventTopicSnapshot;
        }
        getLatestEvents(snapshot);
        // The pushes that came while the catch-up delivered; the turn ends once none is left.
        for (;;) {
            QList<TopicEvent> held;
            {
                std::lock_guard lock(lock_);
                if (status_.load() == kStatusStopped) {
                    heldPushes_.clear();
                    catchUpRunning_ = false;
                    return;
                }
                if (catchUpWanted_) {
                    break;
                }
                if (heldPushes_.isEmpty()) {
                    catchUpRunning_ = false;
                    return;
                }
                held = std::exchange(heldPushes_, {});
            }
            deliverInOrder(std::move(held));
        }
    }
}

// Runs with no lock held: the queries are servlet requests and the deliveries call the listener.
void NotifierManager::getLatestEvents(const TimeMap& snapshot) {
    QList<TopicEvent> events;
    for (auto it = snapshot.constBegin(); it != snapshot.constEnd(); ++it) {
        if (status_.load() == kStatusStopped) {
            return;
        }
        if (const auto topic = subscribedTopic(it.key())) {
            for (const auto& event : topic->getLatestTopicEventsFrom(it.value())) {
                if (const auto related = event->relatedTopic()) {
                    events.append({related, event});
                }
            }
        }
    }
    {
        std::lock_guard lock(lock_);
        events += std::exchange(heldPushes_, {});
    }
    deliverInOrder(std::move(events));
}

void NotifierManager::deliverInOrder(QList<TopicEvent> events) {
    // By date, not by text: "100" is later than "90".
    std::stable_sort(events.begin(), events.end(), [](const TopicEvent& a, const TopicEvent& b) {
        return BrokerUtils::stringToDate(a.event->publicationDate()) <
               BrokerUtils::stringToDate(b.event->publicationDate());
    });
    std::shared_ptr<EventNotificationListener> listener;
    {
        std::lock_guard lock(lock_);
        listener = callbackTopic_.lock();
    }
    for (const auto& [topic, event] : std::as_const(events)) {
        if (status_.load() == kStatusStopped || !listener) {
            return;
        }
        offer(listener, topic, event);
    }
}

bool NotifierManager::receiverReceivedMessage(const std::shared_ptr<TavReceiver>& receiver, int messageNumber,
                                              const QString& fromTAVURL, const QByteArray& data) {
    (void)receiver;
    (void)messageNumber;
    const QString sender = BrokerSenderAddress::value();
    // The lines are made only when they are written: a push comes for every broker name, by the hundred.
    const bool debug = log()->isEnabled(TavLogger::kLevelDebug);
    if (sender.isEmpty() || fromTAVURL != sender) {
        if (debug) {
            log()->debugMessage(QString::fromLatin1(kUnauthorized).arg(fromTAVURL), kPushFunction);
        }
        return true;
    }
    if (debug) {
        log()->debugMessage(QString::fromLatin1(kReceived).arg(fromTAVURL), kPushFunction);
    }
    if (status_.load() == kStatusStopped) {
        return true;
    }
    // The same text comes to every broker name of the process the event is pushed to: read once.
    const auto event = PushedEventReader::read(data);
    const auto topic = event ? subscribedTopic(event->getRelatedTopicID()) : nullptr;
    if (!topic) {
        return true;
    }
    std::shared_ptr<EventNotificationListener> listener;
    {
        std::lock_guard lock(lock_);
        listener = callbackTopic_.lock();
    }
    // With nobody to take it the time stays, so that the next catch-up brings the event.
    if (!listener) {
        return true;
    }
    {
        // Not before the earlier events that only the catch-up brings: a member who left, then one
        // admitted, are told in that order. Its time moves when it is offered, so that a stop
        // before then leaves it to the next start's catch-up.
        std::lock_guard lock(lock_);
        if (holdsPushesLocked()) {
            heldPushes_.append({topic, event});
            return true;
        }
    }
    offer(listener, topic, event);
    return true;
}

void NotifierManager::offer(const std::shared_ptr<EventNotificationListener>& listener,
                            const std::shared_ptr<TavTopic>& topic, const std::shared_ptr<TavTopicEvent>& event) {
    // Also for an event the listener then refuses; the file follows behind.
    if (const auto manager = manager_.lock()) {
        manager->advanceTopicLastPulledTimeFor(*topic, BrokerUtils::stringToDate(event->publicationDate()));
    }
    if (claim(topic->registredID(), *event)) {
        deliver(listener, topic, event);
    }
}

void NotifierManager::deliver(const std::shared_ptr<EventNotificationListener>& listener,
                              const std::shared_ptr<TavTopic>& topic,
                              const std::shared_ptr<TavTopicEvent>& event) {
    if (!listener->acceptEventFrom(event->publisher())) {
        return;
    }
    if (const std::optional<QString> text = listener->sendLocalNotificationForTopic(topic, event)) {
        sendLocalNotificationWithBody(*text);
    }
    listener->topic(topic, event);
}

void NotifierManager::sendLocalNotificationWithBody(const QString& text) {
    platform::LocalNotificationCenter::scheduleLocalNotification(
        {text, QCoreApplication::translate(kTextsContext, kAlertActionKey)});
}

} // namespace tavmesh
