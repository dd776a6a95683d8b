// The broker's notifier against tavmesh-server's broker in-process: its status through start-ups,
// losses and stops, the pushes it takes, the catch-up after a reconnection, each event once.
#include "broker/BrokerUtils.h"
#include "communication/AdaptationManager.h"
#include "core/FileManager.h"
#include "core/Tavmesh.h"
#include "platform/log/LogSink.h"
#include "platform/runloop/Thread.h"
#include "tests/server/NotifierFixture.h"
#include "tests/support/QtPrinters.h"

#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <vector>

namespace tavmesh::test {
namespace {

constexpr int kLost = -8;

TEST_F(NotifierTest, StatusThroughStartLossPauseAndStop) {
    EXPECT_FALSE(notifier->startWithCallback(nullptr));
    EXPECT_EQ(notifier->notificationStatus(), BrokerNotifier::kStatusStopped);
    EXPECT_TRUE(startup->calls().isEmpty());

    ASSERT_TRUE(manager->startNotification(listener));
    EXPECT_EQ(listener->seen(), QList<int>{2}) << "never paused on the way";
    EXPECT_EQ(manager->getBrokerStatus(), 2);
    EXPECT_EQ(startup->calls(), QStringList{"start " + kAlicePushAddress});
    EXPECT_FALSE(notifier->startWithCallback(listener)) << "connecting";
    ASSERT_EQ(startup->runPending(), 1);
    EXPECT_EQ(listener->seen(), (QList<int>{2, 3}));
    const auto receiver = notifier->notificationReceiver();
    ASSERT_TRUE(receiver);
    EXPECT_EQ(receiver->receiverID()->description(), kAlicePushAddress);
    EXPECT_FALSE(notifier->startWithCallback(listener)) << "running";

    // The long poll ends: the receiver stops itself and is started again.
    transport()->report(kLost);
    EXPECT_EQ(listener->seen(), (QList<int>{2, 3, 1, 2}));
    EXPECT_EQ(manager->getBrokerStatus(), 2);
    EXPECT_EQ(startup->calls().last(), "restart");
    EXPECT_EQ(startup->restarted(), receiver);
    ASSERT_EQ(startup->runPending(), 1);
    EXPECT_EQ(manager->getBrokerStatus(), 3);

    ASSERT_TRUE(manager->pauseNotification());
    EXPECT_FALSE(receiver->isStarted());
    EXPECT_EQ(manager->getBrokerStatus(), 1);
    ASSERT_TRUE(manager->resumeNotification());
    ASSERT_EQ(startup->runPending(), 1);
    EXPECT_TRUE(receiver->isStarted());

    ASSERT_TRUE(manager->stopNotification());
    EXPECT_FALSE(receiver->isStarted());
    EXPECT_EQ(notifier->notificationReceiver(), receiver) << "kept for the next start";
    EXPECT_EQ(listener->seen(), (QList<int>{2, 3, 1, 2, 3, 1, 2, 3, 0}));
    // Reports while stopped change nothing.
    notifier->newStatus(kLost, receiver);
    EXPECT_EQ(listener->seen().size(), 9);
    EXPECT_EQ(manager->getBrokerStatus(), 0);

    // A new start, with another listener, restarts the same receiver.
    auto second = std::make_shared<RecordingEventListener>();
    ASSERT_TRUE(manager->startNotification(second));
    EXPECT_EQ(startup->calls().last(), "restart");
    ASSERT_EQ(startup->runPending(), 1);
    EXPECT_EQ(second->seen(), (QList<int>{2, 3}));
    EXPECT_EQ(listener->seen().size(), 9);
}

TEST_F(NotifierTest, AStartUpThatEndsAfterTheStopLeavesItsReceiverStoppedAndKept) {
    ASSERT_TRUE(manager->startNotification(listener));
    manager->stopNotification();
    ASSERT_EQ(startup->runPending(), 1);
    const auto receiver = notifier->notificationReceiver();
    ASSERT_TRUE(receiver);
    EXPECT_FALSE(receiver->isStarted());
    EXPECT_EQ(listener->seen(), (QList<int>{2, 0}));
    ASSERT_TRUE(manager->startNotification(listener));
    EXPECT_EQ(startup->calls().last(), "restart");
}

TEST(NotifierAddress, NoNotificationWithoutAPushAddress) {
    struct Case {
        const char* login;
        const char* device;
    };
    for (const Case& c : {Case{"alice", "dev-1"}, Case{"alice@example.org", "a b"}}) {
        ASSERT_TRUE(Tavmesh::instance()->startWithLogin(c.login, "pw", c.device, "https://p", "https://r",
                                                        "https://b", 2, 2, nullptr));
        platform::LogCapture log;
        TavLogger::setDefaultLevel(QStringLiteral("ERROR"));
        const auto notifier =
            NotifierManager::create(nullptr, "Sondrel", "https://p", std::make_shared<ManualStartup>());
        EXPECT_FALSE(notifier->tavUserUrl()) << c.login << " " << c.device;
        EXPECT_TRUE(log.contains("Cannot make the push address"))
            << qPrintable(log.lines().join(QLatin1Char(10)));
        EXPECT_FALSE(notifier->startWithCallback(std::make_shared<RecordingEventListener>()));
        EXPECT_EQ(notifier->notificationStatus(), BrokerNotifier::kStatusStopped);
        Tavmesh::stop();
    }
}

// Without a start-up of its own, the notifier hands its receiver's start-ups to the adaptation
// manager, which keeps retrying one that fails (here: no proxy answers).
class NotifierDefaultStartup : public BrokerClientFixture {};

TEST_F(NotifierDefaultStartup, StartUpsGoToTheAdaptationManager) {
    ASSERT_TRUE(startMiddleware(QStringLiteral("https://localhost:1/broker")));
    const auto adaptation = AdaptationManager::fromFacade();
    ASSERT_TRUE(adaptation);
    const auto notifier = NotifierManager::create(nullptr, "Sondrel", "https://localhost:1/proxy");
    const auto listener = std::make_shared<RecordingEventListener>();
    ASSERT_TRUE(notifier->startWithCallback(listener));
    EXPECT_EQ(adaptation->pendingActions(), 1);
    EXPECT_EQ(notifier->notificationStatus(), BrokerNotifier::kStatusConnecting);
    notifier->terminate();
}

TEST_F(NotifierTest, PushesComeFromTheBrokerForTopicsSubscribedHere) {
    startRunning();
    const auto topic = subscribedTopic("room");
    publish(topic, "first");
    ASSERT_EQ(deliverPushes(), 1);
    EXPECT_EQ(listener->taken(), QStringList{"first"});

    publish(topic, "again");
    const QByteArray data = pushData(pushes->take().value(0));
    const auto receiver = notifier->notificationReceiver();
    QString sender = kBrokerSender;
    sender.replace("Server", "server");
    struct Case {
        const char* what;
        QString from;
        QByteArray data;
    };
    const QList<Case> refused{
        {"no sender", QString(), data},
        {"another sender", "tavurl://dev-2:bob@example.org/tavBroker/notification/push", data},
        {"the sender in another case", sender, data},
        {"not an event", kBrokerSender, "<TavEvent>"},
        {"a topic not subscribed here", kBrokerSender,
         QByteArray(data).replace(topic->registredID().toUtf8(), "T9")},
    };
    for (const Case& c : refused) {
        notifier->receiverReceivedMessage(receiver, 1, c.from, c.data);
        EXPECT_EQ(listener->taken().size(), 1) << c.what;
    }
    notifier->receiverReceivedMessage(receiver, 1, kBrokerSender, data);
    EXPECT_EQ(listener->taken(), (QStringList{"first", "again"}));
    EXPECT_TRUE(presenter->shown.isEmpty());
}

TEST_F(NotifierTest, TheListenerDecidesOnEachEventAndItsLocalNotification) {
    startRunning();
    const auto topic = subscribedTopic("room");
    listener->notification = QStringLiteral("Bob knocks");
    publish(topic, "shown");
    deliverPushes();
    EXPECT_EQ(presenter->shown, QStringList{"Bob knocks|ok"});

    listener->accept = false;
    const auto refused = publish(topic, "refused");
    deliverPushes();
    EXPECT_EQ(listener->taken(), QStringList{"shown"});
    EXPECT_EQ(presenter->shown.size(), 1) << "no notification for a refused publisher";
    EXPECT_EQ(manager->topicLastPulledTime(topic->registredID()),
              BrokerUtils::stringToDate(refused->publicationDate()))
        << "the time moves all the same";

    listener->accept = true;
    listener->notification.reset();
    publish(topic, "quiet");
    deliverPushes();
    EXPECT_EQ(listener->taken(), (QStringList{"shown", "quiet"}));
    EXPECT_EQ(presenter->shown.size(), 1);

    manager->stopNotification();
    const auto late = publish(topic, "after the stop");
    notifier->receiverReceivedMessage(nullptr, 1, kBrokerSender, pushData(pushes->take().value(0)));
    EXPECT_EQ(listener->taken().size(), 2) << "a stopped notifier drops pushes";
    EXPECT_LT(manager->topicLastPulledTime(topic->registredID()),
              BrokerUtils::stringToDate(late->publicationDate()));
}

// The events published while the receiver was away come once each, merged across topics in date
// order, whether a held push of one of them comes before or after the catch-up.
TEST_F(NotifierTest, CatchUpAfterAReconnectionDeliversEachEventOnce) {
    startRunning();
    const auto a = subscribedTopic("a");
    const auto b = subscribedTopic("b");
    publish(a, "a0");
    deliverPushes();

    transport()->report(kLost);
    ASSERT_EQ(notifier->notificationStatus(), BrokerNotifier::kStatusConnecting);
    publish(a, "a1");
    publish(b, "b1");
    publish(a, "a2");
    const auto held = pushes->take();
    ASSERT_EQ(held.size(), 3);
    // A push of a1 the proxy held comes before the receiver is back.
    notifier->receiverReceivedMessage(nullptr, 1, kBrokerSender, pushData(held.at(0)));
    ASSERT_EQ(startup->runPending(), 1);
    EXPECT_EQ(listener->taken(), (QStringList{"a0", "a1", "b1", "a2"}));
    // Held pushes that come after the catch-up.
    for (const auto& push : held) {
        notifier->receiverReceivedMessage(nullptr, 1, kBrokerSender, pushData(push));
    }
    EXPECT_EQ(listener->taken().size(), 4);

    publish(b, "b2");
    deliverPushes();
    EXPECT_EQ(listener->taken(), (QStringList{"a0", "a1", "b1", "a2", "b2"}));
}

// A push the proxy held, of an event published after one whose push was lost on the dropped
// connection, comes before the receiver is back or while the catch-up asks: the lost event, that
// only the catch-up brings, is still offered first (a member who left, then one admitted).
TEST_F(NotifierTest, AHeldPushWaitsForTheEarlierEventsOfTheCatchUp) {
    startRunning();
    const auto room = subscribedTopic("room");
    for (const bool duringTheQuery : {false, true}) {
        SCOPED_TRACE(duringTheQuery ? "while the catch-up asks" : "before the receiver is back");
        const qsizetype before = listener->taken().size();
        transport()->report(kLost);
        ASSERT_EQ(notifier->notificationStatus(), BrokerNotifier::kStatusConnecting);
        publish(room, "left");
        pushes->take();
        publish(room, "admitted");
        const auto held = pushes->take();
        ASSERT_EQ(held.size(), 1);
        const auto push = [&] {
            notifier->receiverReceivedMessage(nullptr, 1, kBrokerSender, pushData(held.at(0)));
        };
        if (!duringTheQuery) {
            push();
            ASSERT_EQ(startup->runPending(), 1);
        } else {
            store->hold(true);
            platform::Thread retries(QStringLiteral("test.retries"), [this] { startup->runPending(); });
            retries.start();
            ASSERT_TRUE(store->waitForHeldQuery());
            push();
            store->hold(false);
            ASSERT_TRUE(retries.join(std::chrono::seconds(30)));
        }
        EXPECT_EQ(listener->taken().mid(before), (QStringList{"left", "admitted"}));
    }
}

// A push held while the receiver connects moves its topic's time only once it is offered, so that
// a stop before the catch-up leaves the time where it was for the next start's catch-up (the times
// are written at the stop); the catch-up then offers both events in order and moves the time.
TEST_F(NotifierTest, AHeldPushMovesItsTopicsTimeOnlyOnceOffered) {
    startRunning();
    const auto room = subscribedTopic("room");
    publish(room, "before");
    deliverPushes();
    const auto time = manager->topicLastPulledTime(room->registredID());
    transport()->report(kLost);
    ASSERT_EQ(notifier->notificationStatus(), BrokerNotifier::kStatusConnecting);
    publish(room, "left");
    pushes->take();
    const auto admitted = publish(room, "admitted");
    const auto held = pushes->take();
    ASSERT_EQ(held.size(), 1);
    notifier->receiverReceivedMessage(nullptr, 1, kBrokerSender, pushData(held.at(0)));
    EXPECT_EQ(manager->topicLastPulledTime(room->registredID()), time) << "held, not yet offered";

    ASSERT_EQ(startup->runPending(), 1);
    EXPECT_EQ(listener->taken(), (QStringList{"before", "left", "admitted"}));
    EXPECT_EQ(manager->topicLastPulledTime(room->registredID()),
              BrokerUtils::stringToDate(admitted->publicationDate()));
}

// The application opens its room as soon as it has signed in: the room's topic is subscribed
// while the receiver still connects, and the admission published before the receiver is up, whose
// push is lost, comes with the catch-up.
TEST_F(NotifierTest, ATopicSubscribedWhileConnectingIsCaughtUp) {
    ASSERT_TRUE(manager->startNotification(listener));
    ASSERT_EQ(notifier->notificationStatus(), BrokerNotifier::kStatusConnecting);
    const auto room = subscribedTopic("room");
    publish(room, "admission");
    ASSERT_EQ(pushes->take().size(), 1);
    ASSERT_EQ(startup->runPending(), 1);
    EXPECT_EQ(listener->taken(), QStringList{"admission"});

    publish(room, "next");
    deliverPushes();
    EXPECT_EQ(listener->taken(), (QStringList{"admission", "next"})) << "once each";
}

// A push that finds no listener leaves the topic's time alone: the next start catches it up.
TEST_F(NotifierTest, APushWithNoListenerIsCaughtUpLater) {
    startRunning();
    const auto room = subscribedTopic("room");
    publish(room, "taken");
    deliverPushes();
    const auto before = manager->topicLastPulledTime(room->registredID());
    listener.reset();
    publish(room, "nobody");
    deliverPushes();
    EXPECT_EQ(manager->topicLastPulledTime(room->registredID()), before);

    manager->stopNotification();
    const auto next = std::make_shared<RecordingEventListener>();
    ASSERT_TRUE(manager->startNotification(next));
    ASSERT_EQ(startup->runPending(), 1);
    EXPECT_EQ(next->taken(), QStringList{"nobody"});
}

// The times that pushes moved outlive a stop of the client: after its restart, the catch-up of a
// topic it does not subscribe again asks from the last event it was pushed, and brings what was
// published since, and only that.
TEST_F(NotifierTest, AfterARestartTheCatchUpAsksFromTheLastPushedEvent) {
    startRunning();
    const auto room = subscribedTopic("room");
    for (const char* name : {"p1", "p2", "p3"}) {
        publish(room, name);
    }
    ASSERT_EQ(deliverPushes(), 3);
    ASSERT_EQ(listener->taken(), (QStringList{"p1", "p2", "p3"}));

    Tavmesh::stop();
    ASSERT_TRUE(startMiddleware(brokerUrl()));
    manager = BrokerManager::instanceOf("Sondrel");
    ASSERT_TRUE(manager);
    notifier = std::dynamic_pointer_cast<NotifierManager>(manager->notifierManager());
    ASSERT_TRUE(notifier);
    const auto next = std::make_shared<RecordingEventListener>();
    ASSERT_TRUE(manager->startNotification(next));
    auto again = manager->createTavTopicWithName("room", "d");
    ASSERT_EQ(again->registerTopic(), 0);
    ASSERT_EQ(again->registredID(), room->registredID());
    // Published while the receiver connects; its push is lost.
    publish(again, "missed");
    pushes->take();
    // The server kept the subscription: only the notifier is told of it, which leaves the time as read.
    notifier->subscribeForNotification(again);
    ASSERT_EQ(startup->runPending(), 1);
    EXPECT_EQ(next->taken(), QStringList{"missed"});
}

// Pushes of one poll reply come on several threads at once and in any order.
TEST_F(NotifierTest, ConcurrentPushesAreEachDeliveredOnce) {
    startRunning();
    const auto topic = subscribedTopic("room");
    for (int i = 0; i < 8; ++i) {
        publish(topic, QString::number(i));
    }
    QList<QByteArray> data;
    for (const auto& push : pushes->take()) {
        data.prepend(pushData(push));
    }
    std::atomic<bool> go{false};
    // Joined as Threads: race checks do not see Qt's own wait for a thread's end, after which the
    // pushes they read are freed.
    std::vector<std::unique_ptr<platform::Thread>> threads;
    for (int t = 0; t < 4; ++t) {
        threads.push_back(std::make_unique<platform::Thread>(QStringLiteral("test.push%1").arg(t), [&] {
            while (!go.load()) {
                QThread::yieldCurrentThread();
            }
            for (const QByteArray& d : std::as_const(data)) {
                notifier->receiverReceivedMessage(nullptr, 1, kBrokerSender, d);
            }
        }));
        threads.back()->start();
    }
    go = true;
    for (const auto& thread : threads) {
        ASSERT_TRUE(thread->join(std::chrono::seconds(30)));
    }
    QStringList taken = listener->taken();
    taken.sort();
    EXPECT_EQ(taken, (QStringList{"0", "1", "2", "3", "4", "5", "6", "7"}));
}

// A status report that comes while a catch-up waits for the server is served at once: the
// notifier's lock is not held across the catch-up's requests.
TEST_F(NotifierTest, AReportDuringACatchUpIsNotHeldUp) {
    startRunning();
    const auto topic = subscribedTopic("room");
    transport()->report(kLost);
    publish(topic, "missed");
    pushes->take();
    store->hold(true);
    platform::Thread retries(QStringLiteral("test.retries"), [this] { startup->runPending(); });
    retries.start();
    ASSERT_TRUE(store->waitForHeldQuery());
    notifier->newStatus(kLost, notifier->notificationReceiver());
    EXPECT_EQ(notifier->notificationStatus(), BrokerNotifier::kStatusConnecting) << "served during the query";
    store->hold(false);
    ASSERT_TRUE(retries.join(std::chrono::seconds(30)));
    EXPECT_EQ(listener->taken(), QStringList{"missed"});
}

TEST_F(NotifierTest, TheSubscribersFileFollowsTheSubscriptions) {
    const QString path = brokerFolder("Sondrel") + "TavTopicSubscribers";
    EXPECT_EQ(readAppData(path), QByteArray()) << "made empty with the notifier";
    const auto a = subscribedTopic("a");
    auto again = manager->createTavTopicWithName("a", "d");
    ASSERT_EQ(again->registerTopic(), 0);
    ASSERT_EQ(again->registredID(), a->registredID());
    notifier->subscribeForNotification(again);
    EXPECT_EQ(readAppData(path), "sub:" + a->registredID().toUtf8() + "\n") << "one line an id";
    const auto b = subscribedTopic("b");
    QList<QByteArray> lines = readAppData(path).split('\n');
    QList<QByteArray> expected{"", "sub:" + a->registredID().toUtf8(), "sub:" + b->registredID().toUtf8()};
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
    notifier->unSubscribeFormNotification(a);
    EXPECT_FALSE(notifier->isSubscribe(a->registredID()));
    EXPECT_EQ(readAppData(path), "sub:" + b->registredID().toUtf8() + "\n");

    // A new run starts with no subscription, whatever the file holds.
    Tavmesh::stop();
    ASSERT_TRUE(startMiddleware(brokerUrl()));
    const auto next = BrokerManager::instanceOf("Sondrel");
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->notifierManager()->isSubscribe(b->registredID()));
    EXPECT_EQ(readAppData(path), "sub:" + b->registredID().toUtf8() + "\n");
}

} // namespace
} // namespace tavmesh::test
