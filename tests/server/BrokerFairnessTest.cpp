// The broker's share-out among clients: pushes go out apart from the threads that serve
// connections, within a bound; queries read the store without copying it; each user keeps to its
// share of the store.
#include "broker/BrokerUtils.h"
#include "broker/TavEventFilter.h"
#include "core/NetworkMessageXml.h"
#include "server/broker/BrokerFanOut.h"
#include "server/broker/BrokerService.h"
#include "server/store/MemoryBrokerStore.h"
#include "server/MessageValues.h"
#include "server/OperationServlet.h"
#include "tests/server/BrokerAloneContext.h"
#include "tests/server/BrokerServerFixture.h"
#include "tests/server/GatedPushes.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>

namespace tavmesh::test {
namespace {

using server::BrokerService;
using server::BrokerStore;
using server::MessageValues;
using namespace std::chrono_literals;

const QString kSender = QStringLiteral("tavurl://Server:broker@example.org/tavBroker/notification/push");
const QString kBob = QStringLiteral("bob@example.org");

class BrokerFairnessTest : public BrokerServerFixture {
protected:
    void start(server::BrokerServiceOptions options = {}, server::MemoryBrokerStore::Limits limits = {}) {
        // One thread serves every connection: a fan-out on it would hold up everything else.
        fixture_.config().threads = 1;
        store = std::make_shared<server::MemoryBrokerStore>([this] { return now.load(); }, limits);
        service = std::make_shared<BrokerService>(store, pushes, kSender, options);
        startServer([this](server::OperationServlet& servlet) { BrokerService::install(service, servlet); });
    }
    // "ok" and the first value, or the refusal's reason.
    QString call(const QString& operation, const QString& session, const Params& params,
                 QString* first = nullptr) {
        const auto reply = raw(operation, session, params);
        if (!reply) {
            return QStringLiteral("(no reply)");
        }
        if (reply->msgType() != "MsgTypeResponse") {
            return MessageValues::at(*reply, 0);
        }
        if (first) {
            *first = MessageValues::at(*reply, operation == "RegisterTopic" ? 1 : 0);
        }
        return QStringLiteral("ok");
    }
    QString registerTopic(const QString& session, const QString& name, QString* id) {
        return call("RegisterTopic", session,
                    {{"topic", BrokerUtils::createStringOfTavTopic(*TavTopic::create(name, "d"))}}, id);
    }
    QString subscribe(const QString& session, const QString& topicId, const QString& device) {
        return call("Subscribe", session,
                    {{"topicID", topicId}, {"deviceID", device}, {"brokerName", "Sondrel"}});
    }
    QString publish(const QString& session, const QString& topicId, const QString& name = "e",
                    qint32 duration = 0) {
        auto event = TavTopicEvent::createBlank();
        event->setName(name);
        event->setDuration(duration);
        auto topic = TavTopic::create("", "");
        topic->setRegistredID(topicId);
        event->setRelatedTopic(topic);
        return call("Publish", session, {{"event", BrokerUtils::createStringOfTavEvent(*event)}});
    }
    // The names of the events the session reads, in the answer's order.
    QStringList eventNames(const QString& session, const QString& topicId = QString(),
                           const QString& date = QString()) {
        TavEventFilter filter;
        filter.setTopicID(topicId);
        filter.setDate(date);
        const auto reply =
            raw("GetEvents", session, {{"eventFilter", BrokerUtils::createStringOfTavEventFilter(filter)}});
        QStringList names;
        for (int i = 1; reply && i < MessageValues::count(*reply); ++i) {
            BrokerUtils reader;
            const auto event = reader.loadTavEventFromXMLString(MessageValues::at(*reply, i));
            names << (event ? event->name() : QStringLiteral("(unreadable)"));
        }
        return names;
    }
    static QString push(const QString& device, const QString& user = QString::fromLatin1(kLogin)) {
        return BrokerService::subscriberAddress(user, device, "Sondrel");
    }

    std::atomic<qint64> now{1'700'000'000'000};
    std::shared_ptr<GatedPushes> pushes = std::make_shared<GatedPushes>();
    std::shared_ptr<server::MemoryBrokerStore> store;
    std::shared_ptr<BrokerService> service;
};

// A publication is answered while its pushes wait, other requests are served meanwhile, and what
// waits is bounded per publisher and in all: beyond, the publication is refused and not kept.
TEST_F(BrokerFairnessTest, PushesGoOutApartFromTheServingThreadsWithinABound) {
    server::BrokerServiceOptions options;
    options.fanOut.maxQueuedPushesPerUser = 3;
    options.fanOut.maxQueuedPushes = 5;
    start(options);
    const QString alice = aliceSession();
    const QString bob = sessionOf(kBob);
    QString room;
    QString bobs;
    ASSERT_EQ(registerTopic(alice, "room", &room), "ok");
    ASSERT_EQ(registerTopic(bob, "bobs", &bobs), "ok");
    for (const char* device : {"d1", "d2", "d3"}) {
        ASSERT_EQ(subscribe(alice, room, device), "ok");
    }
    ASSERT_EQ(subscribe(bob, bobs, "p1"), "ok");
    ASSERT_EQ(subscribe(bob, bobs, "p2"), "ok");

    EXPECT_EQ(publish(alice, room, "first"), "ok") << "answered before its pushes went out";
    EXPECT_EQ(publish(alice, room, "second"), BrokerService::kReasonBusy) << "alice's three pushes wait";
    EXPECT_EQ(eventNames(alice, room), QStringList{"first"}) << "a refused publication is not kept";
    EXPECT_EQ(publish(bob, bobs), "ok") << "bob has a share of his own";
    EXPECT_EQ(publish(bob, bobs), BrokerService::kReasonBusy) << "five pushes wait in all";
    EXPECT_EQ(call("GetTopics", bob, {{"topicFilter", "<TavTopicFilter/>"}}), "ok") << "served meanwhile";

    pushes->open();
    ASSERT_TRUE(service->waitForPushes(10s));
    QStringList rooms;
    QStringList others;
    for (const QString& address : pushes->addresses()) {
        (address.contains(kBob) ? others : rooms) << address;
    }
    EXPECT_EQ(rooms, (QStringList{push("d1"), push("d2"), push("d3")}));
    EXPECT_EQ(others, (QStringList{push("p1", kBob), push("p2", kBob)}));
    EXPECT_EQ(publish(alice, room, "third"), "ok") << "room again once they went out";
}

// Topics take turns: a small publication overtakes a large one, and a topic's publications keep
// their order.
TEST(BrokerFanOut, TopicsTakeTurnsAndKeepTheirOrder) {
    std::mutex mutex;
    QStringList delivered;
    std::condition_variable go;
    bool started = false;
    server::BrokerFanOutOptions options;
    options.pushesPerTurn = 10;
    server::BrokerFanOut fanOut(options);
    const auto deliver = [&](const QString& tag) {
        return [&, tag](const QStringList& addresses) {
            std::unique_lock lock(mutex);
            go.wait_for(lock, 10s, [&] { return started; });
            EXPECT_LE(addresses.size(), 10) << "one turn at most";
            for (const QString& address : addresses) {
                delivered << tag + address;
            }
        };
    };
    QStringList many;
    for (int i = 0; i < 100; ++i) {
        many << QString::number(i);
    }
    ASSERT_TRUE(fanOut.submit("alice", "large", many, deliver("a")));
    ASSERT_TRUE(fanOut.submit("alice", "large", {"x"}, deliver("b")));
    ASSERT_TRUE(fanOut.submit("bob", "small", {"y"}, deliver("c")));
    {
        std::lock_guard lock(mutex);
        started = true;
    }
    go.notify_all();
    ASSERT_TRUE(fanOut.waitUntilIdle(10s));
    EXPECT_EQ(fanOut.queuedPushes(), 0);
    ASSERT_EQ(delivered.size(), 102);
    EXPECT_LT(delivered.indexOf("cy"), 20) << "after one turn of the large topic at most";
    EXPECT_EQ(delivered.indexOf("bx"), 101) << "after every push of the publication before it";
    EXPECT_EQ(delivered.indexOf("a99"), 100);
}

// A query reads each topic's events as the store holds them, without a copy of each event; what
// changes afterwards is not in it.
TEST(BrokerQueries, EventsAreReadWithoutCopies) {
    qint64 now = 1'000'000;
    server::MemoryBrokerStore store([&now] { return now; });
    QStringList topics;
    for (const char* name : {"a", "b"}) {
        server::BrokerTopicEntry topic;
        topic.name = QString::fromLatin1(name);
        topic.owner = "alice";
        topics << store.registerTopic(topic)->id;
    }
    QStringList subscribers;
    for (int i = 0; i < 4; ++i) {
        server::BrokerEventEntry event;
        event.topicId = topics.at(i % 2 == 0 ? 1 : 0);
        event.name = QString::number(i);
        event.publisher = "alice";
        event.duration = i == 0 ? 1 : 0;
        ASSERT_EQ(store.publish(&event, &subscribers), BrokerStore::Outcome::Done);
        now += 10;
    }
    const auto all = [](const server::BrokerTopicEntry&) { return true; };
    const server::BrokerEventSnapshot first = store.events(all);
    const server::BrokerEventSnapshot second = store.events(all);
    ASSERT_EQ(first.topics.size(), 2);
    EXPECT_EQ(first.topics.at(0).at(0).get(), second.topics.at(0).at(0).get()) << "shared, not copied";
    server::BrokerEventEntry removed;
    ASSERT_EQ(store.removeEvent(topics.at(0), first.topics.at(0).at(0)->id, &removed),
              BrokerStore::Outcome::Done);
    EXPECT_EQ(first.topics.at(0).size(), 2) << "the snapshot keeps what it read";
    EXPECT_EQ(store.events(all).topics.at(0).size(), 1);
    EXPECT_EQ(store.topics().at(1).get(), store.topics().at(1).get()) << "topics alike";
}

class BrokerQueryTest : public BrokerFairnessTest {};

TEST_F(BrokerQueryTest, EventsOfEveryTopicComeInDateOrderWithoutTheExpired) {
    start();
    pushes->open();
    const QString alice = aliceSession();
    QString a;
    QString b;
    QString c;
    ASSERT_EQ(registerTopic(alice, "a", &a), "ok");
    ASSERT_EQ(registerTopic(alice, "b", &b), "ok");
    ASSERT_EQ(registerTopic(alice, "c", &c), "ok");
    // The odd ones last a day, the others an hour; "4", "5" and "6" come within one millisecond:
    // "5" a millisecond after "4" on the same topic, "6" at the date of "4", before it as its topic
    // was registered first.
    for (const auto& [topic, name] :
         QList<std::pair<QString, QString>>{{b, "1"}, {a, "2"}, {c, "3"}, {b, "4"}, {b, "5"}, {a, "6"}}) {
        ASSERT_EQ(publish(alice, topic, name, name.toInt() % 2), "ok");
        now += name == "4" || name == "5" ? 0 : 5;
    }
    EXPECT_EQ(eventNames(alice), (QStringList{"1", "2", "3", "6", "4", "5"}));
    EXPECT_EQ(eventNames(alice, b), (QStringList{"1", "4", "5"}));
    EXPECT_EQ(eventNames(alice, QString(), "$+1700000000010"), (QStringList{"6", "4", "5"}));
    EXPECT_EQ(eventNames(alice, QString(), "$=1700000000015"), (QStringList{"6", "4"}));
    EXPECT_EQ(eventNames(alice, QString(), "$-1700000000010"), (QStringList{"1", "2"}));
    now += 60 * 60 * 1000;
    EXPECT_EQ(eventNames(alice), (QStringList{"1", "3", "5"}));
}

// A large answer reserves its room among the replies waiting to be written as it is built: without
// room it is refused "Server busy" instead of being built; a small one needs none.
TEST(BrokerQueries, ALargeAnswerFindsRoomBeforeItIsBuilt) {
    // A clock that stands still: the events' dates follow each other, however slowly they are published.
    auto store = std::make_shared<server::MemoryBrokerStore>([] { return qint64(1'700'000'000'000); });
    server::BrokerTopicEntry topic;
    topic.name = "large";
    topic.owner = "alice";
    const QString topicId = store->registerTopic(topic)->id;
    QStringList subscribers;
    for (int i = 0; i < 40; ++i) {
        server::BrokerEventEntry event;
        event.topicId = topicId;
        event.publisher = "alice";
        event.data = QByteArray(100 * 1024, 'x');
        ASSERT_EQ(store->publish(&event, &subscribers), BrokerStore::Outcome::Done);
    }
    BrokerService service(store, nullptr, QString());
    const auto query = [&](qint64 room, const QString& date) {
        NetworkMessageXml request(QStringLiteral("1"), QString(), QStringLiteral("MsgTypeRequest"),
                                  QString());
        request.addPayload(QStringLiteral("s"), QStringLiteral("sessionID"));
        TavEventFilter filter;
        filter.setDate(date);
        request.addPayload(BrokerUtils::createStringOfTavEventFilter(filter), QStringLiteral("eventFilter"));
        BrokerAloneContext context(QStringLiteral("alice"), room);
        EXPECT_EQ(service.getEvents(request, context), nullptr) << "answered from the pool";
        const auto reply = context.deferred ? context.deferred->wait() : nullptr;
        return reply ? MessageValues::at(*reply, 0) : QStringLiteral("(no reply)");
    };
    EXPECT_EQ(query(2 * 1024 * 1024, QString()), BrokerService::kReasonBusy) << "5 MB in 2 MiB of room";
    EXPECT_EQ(query(8 * 1024 * 1024, QString()), "40");
    EXPECT_EQ(query(0, "$+" + QString::number(store->topics().at(0)->registrationDate + 39)), "1")
        << "a small answer reserves nothing";
}

// One user who fills its share leaves the rest of the store to the others; what goes frees the
// share of whoever it was counted against.
TEST(BrokerShares, OneUserFillsOnlyItsOwnShare) {
    server::MemoryBrokerStore::Limits limits;
    limits.maxBytes = 64 * 1024;
    limits.maxBytesPerUser = 8 * 1024;
    limits.maxTopicsPerUser = 3;
    server::MemoryBrokerStore store(server::MemoryBrokerStore::Clock(), limits);
    const auto topicOf = [&](const QString& owner, const QString& name, BrokerStore::Outcome* outcome) {
        server::BrokerTopicEntry topic;
        topic.name = name;
        topic.owner = owner;
        const auto stored = store.registerTopic(topic, outcome);
        return stored ? stored->id : QString();
    };
    const auto publish = [&](const QString& publisher, const QString& topicId) {
        server::BrokerEventEntry event;
        event.topicId = topicId;
        event.publisher = publisher;
        event.data = QByteArray(1000, 'x');
        event.duration = 3;
        QStringList subscribers;
        return store.publish(&event, &subscribers);
    };
    BrokerStore::Outcome outcome = BrokerStore::Outcome::Done;
    QStringList alices;
    for (int i = 0; i < 4; ++i) {
        alices << topicOf("alice", QString("a%1").arg(i), &outcome);
    }
    EXPECT_EQ(outcome, BrokerStore::Outcome::UserFull) << "three topics each";
    EXPECT_TRUE(alices.last().isEmpty());
    int published = 0;
    while (publish("alice", alices.first()) == BrokerStore::Outcome::Done) {
        ++published;
    }
    EXPECT_GT(published, 2);
    EXPECT_EQ(publish("alice", alices.first()), BrokerStore::Outcome::UserFull);
    EXPECT_LE(store.storedBytesOf("alice"), limits.maxBytesPerUser);
    qint64 upToDate = 0;
    EXPECT_EQ(store.subscribe(alices.first(), "tavurl://d:alice/x/y/z", "alice", &upToDate),
              BrokerStore::Outcome::UserFull);

    const QString bobs = topicOf("bob", "b", &outcome);
    EXPECT_EQ(outcome, BrokerStore::Outcome::Done);
    EXPECT_EQ(publish("bob", bobs), BrokerStore::Outcome::Done);
    EXPECT_EQ(publish("bob", alices.first()), BrokerStore::Outcome::Done) << "counted against bob";
    EXPECT_EQ(store.subscribe(alices.first(), "tavurl://d:bob/x/y/z", "bob", &upToDate),
              BrokerStore::Outcome::Done);

    for (const QString& id : alices.mid(0, 3)) {
        ASSERT_TRUE(store.unregisterTopic(id));
    }
    EXPECT_EQ(store.storedBytesOf("alice"), 0) << "every byte of alice's freed";
    const qint64 bobsAlone = store.storedBytesOf("bob");
    ASSERT_TRUE(store.unregisterTopic(bobs));
    EXPECT_EQ(store.storedBytesOf("bob"), 0) << "bob's event and subscription on alice's topic went with it";
    EXPECT_GT(bobsAlone, 0);
    EXPECT_EQ(store.storedBytes(), 0);
    EXPECT_FALSE(topicOf("alice", "again", &outcome).isEmpty()) << "alice's share is free again";
}

TEST_F(BrokerFairnessTest, AFullShareIsRefusedWithItsOwnReason) {
    server::MemoryBrokerStore::Limits limits;
    limits.maxBytesPerUser = 4 * 1024;
    start({}, limits);
    pushes->open();
    const QString alice = aliceSession();
    QString room;
    ASSERT_EQ(registerTopic(alice, "room", &room), "ok");
    QString reason;
    for (int i = 0; i < 100 && (reason = publish(alice, room, QString(500, 'n'))) == "ok"; ++i) {
    }
    EXPECT_EQ(reason, BrokerService::kReasonUserFull);
    EXPECT_EQ(publish(sessionOf(kBob), room), "ok") << "bob publishes on alice's topic all the same";
    QString other;
    EXPECT_EQ(registerTopic(sessionOf(kBob), "other", &other), "ok");
}

} // namespace
} // namespace tavmesh::test
