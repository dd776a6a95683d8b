#pragma once

#include "broker/BrokerNotifier.h"
#include "broker/DeliveredIds.h"
#include "communication/ReceiverListener.h"
#include "core/LoggableObject.h"
#include "core/TAVURL.h"

#include <QHash>
#include <QList>
#include <QString>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace tavmesh {

class BrokerManager;
class TavReceiver;
class TavTopicEvent;

// How the notifier has its push receiver started. The start-ups are retried until they succeed and
// then report newStatus(0, receiver) to the receiver's listener; nothing is reported while they fail.
class NotifierReceiverStartup {
public:
    virtual ~NotifierReceiverStartup() = default;
    // A new receiver for the address on the proxy transport alone, with default options.
    virtual void startReceiver(const std::shared_ptr<TAVURL>& address,
                               const std::weak_ptr<ReceiverListener>& listener) = 0;
    // The receiver started again.
    virtual void restartReceiver(const std::shared_ptr<TavReceiver>& receiver) = 0;
};

// The notifier of one broker name: receives the events the broker server pushes to this device for
// the topics subscribed through it, and catches up, each time its receiver comes up, the events
// published while it was away. Every event is offered to one listener, at most once per topic: a
// push and a catch-up may bring the same event, and pushes of one poll reply come concurrently and
// in any order. Pushes that come while it connects or catches up are offered with the catch-up's
// events, in the order they were published. Pushes are accepted only from the broker sender
// address (a setting) and are dropped while the notifier is stopped. The subscriptions are written
// to the file "TavTopicSubscribers" in the broker name's folder at each change; they are not read
// back. Holds its manager weakly.
//
// Threads: status reports come from the receiver start-ups' thread and the receiver's; pushes from
// the proxy transport's delivery threads, several at once; the control operations and the
// subscriptions from the application's thread. Locks: the notifier's lock (recursive) guards the
// status, the receiver, the listener, the catch-up's turn and the pushes held for it, and is held
// while a status is told to the manager and the listener; it is never held across a servlet
// request, a receiver's start or stop, or an event's delivery, and a start-up is handed over after
// it is released. The maps' lock guards the subscriptions, the snapshot and the ids delivered, and
// is held across the subscribers file's rewrite and across reading the manager's last-pulled
// times; it is taken inside the notifier's lock, never the other way round, and never held while
// the listener runs.
class NotifierManager : public LoggableObject,
                        public BrokerNotifier,
                        public ReceiverListener,
                        public std::enable_shared_from_this<NotifierManager> {
public:
    static constexpr const char* kSubscribersFileName = "TavTopicSubscribers";
    static constexpr const char* kSub = "sub";
    // The push address: "tavurl://" device ":" login "/tavBrokerSubscriber/notification/push_" broker name.
    static constexpr const char* kProtocol = "tavurl";
    static constexpr const char* kApp = "tavBrokerSubscriber";
    static constexpr const char* kService = "notification";
    static constexpr const char* kPathPrefix = "push_";
    // The alert action of a local notification: the application's text for this key.
    static constexpr const char* kTextsContext = "Localizable";
    static constexpr const char* kAlertActionKey = "ok";
    // Ids kept per topic to offer each event once; beyond, the earliest offered are forgotten.
    static constexpr qsizetype kMaxDeliveredIds = DeliveredIds::kDefaultCapacity;
    // Pushes held back while a catch-up is due or runs; beyond, a push is offered at once.
    static constexpr qsizetype kMaxHeldPushes = 4096;

    // A stopped notifier with no listener and no subscriptions; its subscribers file is made empty
    // when it is missing. Without a startup, start-ups go to the adaptation manager.
    static std::shared_ptr<NotifierManager>
    create(const std::shared_ptr<BrokerManager>& manager, const QString& brokerName, const QString& proxy,
           std::shared_ptr<NotifierReceiverStartup> startup = nullptr);
    // Used by create; the notifier is not ready before create has set it up.
    NotifierManager(std::weak_ptr<BrokerManager> manager, const QString& brokerName,
                    std::shared_ptr<NotifierReceiverStartup> startup);
    ~NotifierManager() override;

    // BrokerNotifier. startWithCallback also answers NO when the push address could not be made.
    bool startWithCallback(const std::shared_ptr<EventNotificationListener>& listener) override;
    bool pause() override;
    bool resume() override;
    void terminate() override;
    void subscribeForNotification(const std::shared_ptr<TavTopic>& topic) override;
    void unSubscribeFormNotification(const std::shared_ptr<TavTopic>& topic) override;
    bool isSubscribe(const QString& topicID) const override;

    // ReceiverListener: every peer is accepted here, pushes are checked by their sender.
    bool receiverAcceptConnectionfromTAVURL(const std::shared_ptr<TavReceiver>& receiver,
                                            const QString& fromTAVURL) override;
    // 0: the receiver is up (catch-up follows); any other value: it failed or stopped (the start-up
    // is queued again).
    bool newStatus(int status, const std::shared_ptr<TavReceiver>& receiver) override;
    using ReceiverListener::newStatus;
    bool receiverReceivedMessage(const std::shared_ptr<TavReceiver>& receiver, int messageNumber,
                                 const QString& fromTAVURL, const QByteArray& data) override;

    int notificationStatus() const { return status_.load(); }
    QString brokerName() const { return _brokerName; }
    // Nothing when no address could be made of the login and the device id.
    std::shared_ptr<TAVURL> tavUserUrl() const { return tavUserUrl_; }
    QString subscriberFilePath() const { return subscriberFilePath_; }
    std::shared_ptr<TavReceiver> notificationReceiver() const;

    // Shows the text as a local notification now.
    static void sendLocalNotificationWithBody(const QString& text);

private:
    using TopicMap = QHash<QString, std::shared_ptr<TavTopic>>;
    using TimeMap = QHash<QString, qint64>;
    // What resume hands to the start-up once the notifier's lock is released.
    struct Startup {
        std::shared_ptr<TavReceiver> receiver; // null: a new receiver
    };
    struct TopicEvent {
        std::shared_ptr<TavTopic> topic;
        std::shared_ptr<TavTopicEvent> event;
    };

    // Under lock_: the status, mirrored into the manager and told to the listener when asked.
    void setStatusLocked(int status, bool tell);
    // Under lock_: from paused with a listener, to connecting with a new snapshot.
    std::optional<Startup> resumeLocked();
    void queueStartup(const Startup& startup);
    // Catch-ups one after the other until no receiver report asks for another.
    void runCatchUps();
    void getLatestEvents(const TimeMap& snapshot);
    // By publication date, each once, to the listener.
    void deliverInOrder(QList<TopicEvent> events);
    // Under lock_: whether a push now waits for the catch-up.
    bool holdsPushesLocked() const;
    // Under mapsMutex_.
    void createEventSnapshotLocked();
    void saveSubscribedTopicsLocked();
    // Whether the event is offered: false when it was offered already.
    bool claim(const QString& topicId, const TavTopicEvent& event);
    // Moves the topic's time to the event's and delivers it unless it was offered already.
    void offer(const std::shared_ptr<EventNotificationListener>& listener, const std::shared_ptr<TavTopic>& topic,
               const std::shared_ptr<TavTopicEvent>& event);
    void deliver(const std::shared_ptr<EventNotificationListener>& listener,
                 const std::shared_ptr<TavTopic>& topic, const std::shared_ptr<TavTopicEvent>& event);
    std::shared_ptr<TavTopic> subscribedTopic(const QString& topicId) const;

    const std::weak_ptr<BrokerManager> manager_;
    const QString _brokerName;
    const std::shared_ptr<NotifierReceiverStartup> startup_;
    QString userID_;
    QString userDir_;
    QString subscriberFilePath_;
    std::shared_ptr<TAVURL> tavUserUrl_;

    mutable std::recursive_mutex lock_;
    std::atomic<int> status_{kStatusStopped};
    std::shared_ptr<TavReceiver> notificationReceiver_;
    std::weak_ptr<EventNotificationListener> callbackTopic_;
    bool catchUpRunning_ = false;
    bool catchUpWanted_ = false;
    // Pushes that came while connecting or during a catch-up: offered with the catch-up's events in
    // the order they were published, not before the earlier ones that only the catch-up brings.
    QList<TopicEvent> heldPushes_;

    mutable std::recursive_mutex mapsMutex_;
    TopicMap subscribedTopics_;
    TimeMap _eventTopicSnapshot;
    // By topic id: the registration ids offered to the listener since the snapshot's time (pushes
    // the proxy held may come after the catch-up that brought them).
    QHash<QString, DeliveredIds> delivered_;
};

} // namespace tavmesh
