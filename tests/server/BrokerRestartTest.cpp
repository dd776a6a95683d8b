// The broker's topics, subscriptions and events across a restart of the server on the same data
// folder, as the program sets the broker up.
#include "broker/BrokerUtils.h"
#include "broker/TavEventFilter.h"
#include "broker/TavTopic.h"
#include "broker/TavTopicEvent.h"
#include "core/NetworkMessageXml.h"
#include "core/TavLogger.h"
#include "platform/log/LogSink.h"
#include "server/broker/BrokerService.h"
#include "server/MessageValues.h"
#include "server/ServerServices.h"
#include "server/store/SqliteBrokerStore.h"
#include "tests/server/ServerFixture.h"
#include "tests/server/TwoUsers.h"
#include "tests/support/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace tavmesh::test {
namespace {

using server::BrokerStore;
using server::SqliteBrokerStore;

constexpr qint64 kHour = 60LL * 60 * 1000;
const QString kPush = QStringLiteral("tavurl://phone:alice/tavBrokerSubscriber/notification/push_Sondrel");

class BrokerRestartTest : public ::testing::Test {
protected:
    using Params = ServerFixture::Params;

    // As a user whose name makes a push address: the certificate user.
    void start() {
        ASSERT_TRUE(TwoUsers::addCertificateUser(fixture.config()));
        server = server::TavmeshServer::create(fixture.config());
        ASSERT_TRUE(server);
        services = server::ServerServices::install(*server, fixture.config());
        ASSERT_TRUE(server->start());
        url = QStringLiteral("http://127.0.0.1:%1/broker").arg(server->httpPort());
        session = TwoUsers::certificateLogin(url);
        ASSERT_FALSE(session.isEmpty());
    }
    void stop() {
        services = {};
        server.reset();
    }
    QString file() { return QDir(fixture.config().dataDir).filePath(SqliteBrokerStore::kFileName); }

    QStringList call(const QString& operation, const Params& params) {
        return ServerFixture::call(url, session, operation, params);
    }
    QString registerTopic(const QString& name) {
        const QStringList reply = call("RegisterTopic", {{"topic", BrokerUtils::createStringOfTavTopic(
                                                                       *TavTopic::create(name, "d"))}});
        return reply.value(0) == "ok" ? reply.value(2) : QString();
    }
    QString publish(const QString& topicId, const QString& name) {
        auto event = TavTopicEvent::createBlank();
        event->setName(name);
        event->setData(QByteArray("x\0y", 3));
        auto topic = TavTopic::create(QString(), QString());
        topic->setRegistredID(topicId);
        event->setRelatedTopic(topic);
        return call("Publish", {{"event", BrokerUtils::createStringOfTavEvent(*event)}}).value(0);
    }
    QStringList eventNames(const QString& topicId) {
        TavEventFilter filter;
        filter.setTopicID(topicId);
        QStringList names;
        const QStringList reply = call("GetEvents", {{"eventFilter", BrokerUtils::createStringOfTavEventFilter(filter)}});
        BrokerUtils reader;
        for (const QString& text : reply.mid(2)) {
            names << reader.loadTavEventFromXMLString(text)->name();
        }
        return names;
    }
    Params subscription(const QString& topicId) {
        return {{"topicID", topicId}, {"deviceID", "phone"}, {"brokerName", "Sondrel"}};
    }

    ServerFixture fixture;
    std::unique_ptr<server::TavmeshServer> server;
    server::ServerServices services;
    QString url;
    QString session;
};

TEST_F(BrokerRestartTest, TopicsSubscriptionsAndEventsSurviveARestart) {
    start();
    const QString room = registerTopic("room");
    const QString gone = registerTopic("gone");
    ASSERT_FALSE(room.isEmpty());
    ASSERT_EQ(call("Subscribe", subscription(room)).value(0), "ok");
    ASSERT_EQ(call("Subscribe", subscription(gone)).value(0), "ok");
    ASSERT_EQ(publish(room, "AUTHORIZE"), "ok");
    ASSERT_EQ(publish(room, "CONNECT"), "ok");
    ASSERT_EQ(publish(gone, "CLOSE"), "ok");
    ASSERT_EQ(call("UnregisterTopic", {{"topicID", gone}}).value(0), "ok");
    const QStringList subscribed = call("Subscribe", subscription(room));
    ASSERT_EQ(subscribed.value(0), "ok");

    stop();
    start();
    EXPECT_EQ(registerTopic("room"), room) << "the name answers the same topic";
    EXPECT_EQ(services.broker->store()->topics().size(), 1) << "the unregistered one stays gone";
    EXPECT_EQ(services.broker->store()->topic(room)->owner, TwoUsers::kCertificateUser);
    EXPECT_EQ(eventNames(room), (QStringList{"AUTHORIZE", "CONNECT"}));
    EXPECT_EQ(services.broker->store()->subscriberCount(room), 1);
    EXPECT_EQ(call("Subscribe", subscription(room)), subscribed) << "up to date from the same date";
    ASSERT_EQ(publish(room, "DISCONNECT"), "ok");
    ASSERT_EQ(call("UnSubscribe", subscription(room)).value(1), room);

    stop();
    start();
    EXPECT_EQ(eventNames(room), (QStringList{"AUTHORIZE", "CONNECT", "DISCONNECT"}));
    EXPECT_EQ(services.broker->store()->subscriberCount(room), 0);
    const auto events = services.broker->store()->events([](const auto&) { return true; }, room);
    ASSERT_EQ(events.topics.size(), 1);
    EXPECT_EQ(events.topics.at(0).at(0)->data, QByteArray("x\0y", 3));
    EXPECT_EQ(events.topics.at(0).at(0)->publisher, TwoUsers::kCertificateUser);
}

TEST_F(BrokerRestartTest, AnUnreadableDatabaseIsMovedAsideAndTheServerStartsEmpty) {
    ASSERT_TRUE(QDir().mkpath(fixture.config().dataDir));
    QFile spoiled(file());
    ASSERT_TRUE(spoiled.open(QIODevice::WriteOnly));
    spoiled.write(QByteArray(8192, '\x5a'));
    spoiled.close();
    TavLogger::setDefaultLevel(QStringLiteral("WARN"));
    platform::LogCapture capture;
    start();
    EXPECT_TRUE(services.broker->store()->topics().isEmpty());
    EXPECT_TRUE(capture.contains(file() + " is unreadable")) << qPrintable(capture.lines().join('\n'));
    const QStringList aside = QDir(fixture.config().dataDir)
                                  .entryList({QString::fromLatin1(SqliteBrokerStore::kFileName) + ".unreadable-*"});
    EXPECT_EQ(aside.size(), 1);
    const QString room = registerTopic("room");
    ASSERT_FALSE(room.isEmpty());
    stop();
    start();
    EXPECT_EQ(services.broker->store()->topics().size(), 1) << "the new file keeps what came after";
}

// The store over its file alone: what is no longer kept is not loaded, and what is loaded is counted
// as before (dates that go on increasing, a guest's share of another's topic).
TEST(SqliteBrokerStore, ExpiredEventsAreNotLoadedAndTheRestCountsAsBefore) {
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath("broker.sqlite");
    qint64 now = 1'700'000'000'000;
    server::MemoryBrokerStore::Limits limits;
    limits.maxEventsPerGuest = 2;
    const auto clock = [&now] { return now; };
    const auto publish = [](BrokerStore& store, const QString& topicId, const QString& publisher, qint32 duration) {
        server::BrokerEventEntry event;
        event.topicId = topicId;
        event.publisher = publisher;
        event.name = "e";
        event.duration = duration;
        QStringList subscribers;
        return store.publish(&event, &subscribers);
    };
    QString topicId;
    {
        auto store = SqliteBrokerStore::open(path, clock, limits);
        ASSERT_TRUE(store);
        server::BrokerTopicEntry topic;
        topic.name = "room";
        topic.owner = "alice";
        topicId = store->registerTopic(topic)->id;
        ASSERT_EQ(publish(*store, topicId, "alice", TavTopicEvent::kDurationHour), BrokerStore::Outcome::Done);
        ASSERT_EQ(publish(*store, topicId, "alice", TavTopicEvent::kDurationWeek), BrokerStore::Outcome::Done);
        now += 10;
        ASSERT_EQ(publish(*store, topicId, "bob", TavTopicEvent::kDurationHour), BrokerStore::Outcome::Done);
    }
    {
        auto store = SqliteBrokerStore::open(path, clock, limits);
        ASSERT_TRUE(store);
        EXPECT_EQ(store->events([](const auto&) { return true; }).topics.at(0).size(), 3);
        ASSERT_EQ(publish(*store, topicId, "bob", TavTopicEvent::kDurationHour), BrokerStore::Outcome::Done);
        EXPECT_EQ(publish(*store, topicId, "bob", TavTopicEvent::kDurationHour), BrokerStore::Outcome::UserFull)
            << "the guest's share counts what was loaded";
    }
    now += 2 * kHour;
    auto store = SqliteBrokerStore::open(path, clock, limits);
    ASSERT_TRUE(store);
    const auto events = store->events([](const auto&) { return true; });
    ASSERT_EQ(events.topics.size(), 1);
    ASSERT_EQ(events.topics.at(0).size(), 1) << "only the week's event is still kept";
    EXPECT_EQ(events.topics.at(0).at(0)->duration, TavTopicEvent::kDurationWeek);
    qint64 upToDate = 0;
    ASSERT_EQ(store->subscribe(topicId, kPush, "alice", &upToDate), BrokerStore::Outcome::Done);
    EXPECT_EQ(upToDate, 1'700'000'000'011) << "the latest publication date, though its event expired";
    now = 1'700'000'000'000;
    ASSERT_EQ(publish(*store, topicId, "alice", TavTopicEvent::kDurationDay), BrokerStore::Outcome::Done);
    EXPECT_GT(store->events([](const auto&) { return true; }).topics.at(0).last()->publicationDate,
              1'700'000'000'011)
        << "dates go on increasing";
}

} // namespace
} // namespace tavmesh::test
