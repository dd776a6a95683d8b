// The broker servlet of tavmesh-server end to end: the middleware's broker client against the real
// service over HTTPS, with a push queue that records what the proxy would be handed.
#include "server/broker/BrokerService.h"

#include "broker/BrokerManager.h"
#include "broker/BrokerSenderAddress.h"
#include "broker/BrokerUtils.h"
#include "core/NetworkMessageXml.h"
#include "core/Tavmesh.h"
#include "server/store/MemoryBrokerStore.h"
#include "server/MessageValues.h"
#include "server/OperationServlet.h"
#include "tests/server/BrokerAloneContext.h"
#include "tests/server/BrokerServerFixture.h"
#include "tests/support/QtPrinters.h"

#include <QRegularExpression>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>

namespace tavmesh::test {
namespace {

using server::BrokerService;
using server::MessageValues;

const QString kSender = QStringLiteral("tavurl://Server:broker@example.org/tavBroker/notification/push");
const QString kAlicePush =
    QStringLiteral("tavurl://dev-1:alice@example.org/tavBrokerSubscriber/notification/push_Sondrel");

class RecordingPushQueue : public server::PushQueue {
public:
    bool queueMessage(const QString& address, std::shared_ptr<NetworkMessage> message) override {
        std::lock_guard lock(mutex_);
        pushes_.append({address, std::move(message)});
        return true;
    }
    QList<std::pair<QString, std::shared_ptr<NetworkMessage>>> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(pushes_, {});
    }

private:
    std::mutex mutex_;
    QList<std::pair<QString, std::shared_ptr<NetworkMessage>>> pushes_;
};

class BrokerServiceTest : public BrokerServerFixture {
protected:
    void SetUp() override {
        BrokerClientFixture::SetUp();
        store = std::make_shared<server::MemoryBrokerStore>([this] { return now.load(); });
        service = std::make_shared<BrokerService>(store, pushes, kSender);
        startServer([this](server::OperationServlet& servlet) { BrokerService::install(service, servlet); });
        manager = BrokerManager::instanceOf("Sondrel");
        ASSERT_TRUE(manager);
    }

    // What was pushed once every publication's pushes went out.
    QList<std::pair<QString, std::shared_ptr<NetworkMessage>>> takePushes() {
        EXPECT_TRUE(service->waitForPushes(std::chrono::seconds(10)));
        return pushes->take();
    }
    std::shared_ptr<TavTopic> registeredTopic(const QString& name) {
        auto topic = manager->createTavTopicWithName(name, "d");
        EXPECT_EQ(topic->registerTopic(), 0) << qPrintable(name);
        return topic;
    }
    QString replyType(const QString& operation, const QString& session, const Params& params) {
        const auto reply = raw(operation, session, params);
        if (!reply) {
            return QStringLiteral("(none)");
        }
        EXPECT_GE(MessageValues::count(*reply), reply->msgType() == "MsgTypeResponse" ? 2 : 1)
            << qPrintable(operation);
        return reply->msgType();
    }

public:
    static QString eventXmlFor(const QString& topicId) { return eventXml(topicId); }

protected:
    static QString eventXml(const QString& topicId, const QString& publisher = "alice@example.org") {
        auto event = TavTopicEvent::createBlank();
        event->setName("e");
        event->setPublisher(publisher);
        auto topic = TavTopic::create("", "");
        topic->setRegistredID(topicId);
        event->setRelatedTopic(topic);
        return BrokerUtils::createStringOfTavEvent(*event);
    }
    static QStringList names(const BrokerManager::TopicList& topics) {
        QStringList out;
        for (const auto& topic : topics) {
            out << topic->name();
        }
        return out;
    }

    std::atomic<qint64> now{1'700'000'000'000};
    std::shared_ptr<server::MemoryBrokerStore> store;
    std::shared_ptr<RecordingPushQueue> pushes = std::make_shared<RecordingPushQueue>();
    std::shared_ptr<BrokerService> service;
    std::shared_ptr<BrokerManager> manager;
};

TEST_F(BrokerServiceTest, OneNameOneTopic) {
    auto first = registeredTopic("lobby");
    EXPECT_EQ(first->registrationDate(), "1700000000000");
    EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9_-]+$").match(first->registredID()).hasMatch())
        << qPrintable(first->registredID());
    now += 5;
    auto other = BrokerManager::instanceOf("Other");
    auto second = other->createTavTopicWithName("lobby", "another description");
    EXPECT_EQ(second->registerTopic(), 0);
    EXPECT_EQ(second->registredID(), first->registredID());
    EXPECT_EQ(second->registrationDate(), "1700000000000") << "the first registration's date";
    // A client of its own, as another member of the room would be.
    const auto reply =
        raw("RegisterTopic", sessionOf("bob@example.org"),
            {{"topic", "<TavTopic><Name>lobby</Name><Owner>bob@example.org</Owner></TavTopic>"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(MessageValues::at(*reply, 1), first->registredID());
    EXPECT_EQ(store->topics().size(), 1);
    EXPECT_EQ(store->topics()[0]->owner, "alice@example.org");
    EXPECT_NE(registeredTopic("kitchen")->registredID(), first->registredID());
}

TEST_F(BrokerServiceTest, SubscribePublishPushAndRead) {
    auto topic = registeredTopic("lobby");
    now += 10;
    EXPECT_EQ(topic->subscribe(), 0);
    EXPECT_EQ(manager->topicLastPulledTime(topic->registredID()), 1'700'000'000'000)
        << "up to date from the topic's latest date";
    EXPECT_EQ(FakeBrokerNotifier::last()->calls(), QStringList{"subscribe " + topic->registredID()});

    auto event = manager->createTavEventWithName("AUTHORIZE", "joining", "<ResDescr/>");
    event->setDuration(1);
    EXPECT_EQ(topic->publishEvent(event), 0);
    EXPECT_EQ(event->publicationDate(), "1700000000010");
    const auto pushed = takePushes();
    ASSERT_EQ(pushed.size(), 1);
    EXPECT_EQ(pushed[0].first, kAlicePush);
    const auto& message = *pushed[0].second;
    EXPECT_EQ(message.msgType(), "MsgTypeRequest");
    EXPECT_EQ(message.msgOperation(), "SendData");
    EXPECT_EQ(message.senderId(), kSender);
    EXPECT_EQ(message.destinationId(), kAlicePush);
    EXPECT_TRUE(QRegularExpression("^[0-9]+$").match(message.msgID()).hasMatch());
    ASSERT_EQ(message.getIndex("contentMsgStr"), 0);
    BrokerUtils reader;
    const auto received =
        reader.loadTavEventFromXMLString(QString::fromUtf8(message.getPayloadRawWithIndex(0).value_or("")));
    ASSERT_TRUE(received);
    EXPECT_EQ(received->getRelatedTopicID(), topic->registredID());
    EXPECT_EQ(received->registrationID(), event->registrationID());
    EXPECT_EQ(received->publisher(), "alice@example.org");
    EXPECT_EQ(received->data(), "<ResDescr/>");
    EXPECT_EQ(received->duration(), 1);
    // The pushed message is what the proxy relays: it survives its own encoding.
    const auto relayed = NetworkMessageXml::create(message.encode());
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->getPayloadRawWithIndex(0), message.getPayloadRawWithIndex(0));

    const auto events = topic->getLatestTopicEvents();
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0]->name(), "AUTHORIZE");
    EXPECT_EQ(events[0]->getRelatedTopicID(), topic->registredID());
    EXPECT_EQ(manager->topicLastPulledTime(topic->registredID()), 1'700'000'000'010);
    EXPECT_TRUE(topic->getLatestTopicEvents().isEmpty()) << "nothing after the last-pulled time";

    // Subscribing again keeps one subscription; another device gets its own push.
    EXPECT_EQ(topic->subscribe(), 0);
    const auto bob = sessionOf("bob@example.org");
    ASSERT_EQ(
        replyType("Subscribe", bob,
                  {{"topicID", topic->registredID()}, {"deviceID", "phone"}, {"brokerName", "Sondrel"}}),
        "MsgTypeResponse");
    EXPECT_EQ(topic->publishEvent(manager->createTavEventWithName("CONNECT", "d", "x")), 0);
    QStringList addresses;
    for (const auto& [address, m] : takePushes()) {
        addresses << address;
    }
    EXPECT_EQ(addresses,
              (QStringList{kAlicePush,
                           "tavurl://phone:bob@example.org/tavBrokerSubscriber/notification/push_Sondrel"}));

    // Unsubscribed, alice's device gets nothing more.
    FakeBrokerNotifier::last()->setStatus(3);
    EXPECT_EQ(topic->unSubscribe(), 0);
    EXPECT_EQ(topic->publishEvent(manager->createTavEventWithName("CLOSE", "d", "x")), 0);
    const auto last = takePushes();
    ASSERT_EQ(last.size(), 1);
    EXPECT_EQ(last[0].first, "tavurl://phone:bob@example.org/tavBrokerSubscriber/notification/push_Sondrel");
}

TEST_F(BrokerServiceTest, DatesIncreaseAndEventsExpire) {
    auto topic = registeredTopic("lobby");
    QStringList dates;
    for (int i = 0; i < 3; ++i) {
        auto event = manager->createTavEventWithName("e", "d", "x");
        ASSERT_EQ(topic->publishEvent(event), 0);
        dates << event->publicationDate();
    }
    EXPECT_EQ(dates, (QStringList{"1700000000001", "1700000000002", "1700000000003"}))
        << "one clock tick: each later than the one before, and than the registration";
    auto day = manager->createTavEventWithName("day", "d", "x");
    day->setDuration(1);
    ASSERT_EQ(topic->publishEvent(day), 0);
    EXPECT_EQ(topic->getTopicEvents().size(), 4);
    now += 60 * 60 * 1000 + 10;
    const auto left = topic->getTopicEvents();
    ASSERT_EQ(left.size(), 1) << "an hour's events are gone after an hour";
    EXPECT_EQ(left[0]->name(), "day");

    EXPECT_EQ(topic->removeEvent(day), 0);
    EXPECT_EQ(day->registrationID(), left[0]->registrationID());
    EXPECT_TRUE(topic->getTopicEvents().isEmpty());
    EXPECT_EQ(topic->removeEvent(day), -4) << "already removed";
    auto next = manager->createTavEventWithName("e", "d", "x");
    ASSERT_EQ(topic->publishEvent(next), 0);
    EXPECT_GT(next->publicationDate().toLongLong(), 1'700'003'600'000 - 1);
}

TEST_F(BrokerServiceTest, FiltersWithSpecialCharacters) {
    const QStringList all{"a.b",         "axb",         "x[1]y",    "c*+?", "(paren)",
                          "back\\slash", "multi\nline", "pipe|bar", "$-5",  "50%"};
    for (const QString& name : all) {
        now += 10;
        registeredTopic(name);
    }
    struct Case {
        const char* what;
        std::function<void(TavTopicFilter&)> set;
        QStringList expected;
    };
    const QList<Case> cases{
        {"any", [](TavTopicFilter&) {}, all},
        {"exact", [](TavTopicFilter& f) { f.specificValue("a.b", TavTopicFilter::kAttName); }, {"a.b"}},
        {"exact is not a pattern",
         [](TavTopicFilter& f) { f.specificValue("$-5", TavTopicFilter::kAttName); },
         {"$-5"}},
        {"contains .", [](TavTopicFilter& f) { f.containsValue(".", TavTopicFilter::kAttName); }, {"a.b"}},
        {"starts with x[",
         [](TavTopicFilter& f) { f.startWithValue("x[", TavTopicFilter::kAttName); },
         {"x[1]y"}},
        {"ends with ]y",
         [](TavTopicFilter& f) { f.endWithValue("]y", TavTopicFilter::kAttName); },
         {"x[1]y"}},
        {"contains *+?",
         [](TavTopicFilter& f) { f.containsValue("*+?", TavTopicFilter::kAttName); },
         {"c*+?"}},
        {"starts with (",
         [](TavTopicFilter& f) { f.startWithValue("(", TavTopicFilter::kAttName); },
         {"(paren)"}},
        {"contains \\",
         [](TavTopicFilter& f) { f.containsValue("\\", TavTopicFilter::kAttName); },
         {"back\\slash"}},
        {"contains |",
         [](TavTopicFilter& f) { f.containsValue("|", TavTopicFilter::kAttName); },
         {"pipe|bar"}},
        {"starts with $",
         [](TavTopicFilter& f) { f.startWithValue("$", TavTopicFilter::kAttName); },
         {"$-5"}},
        {"ends with line",
         [](TavTopicFilter& f) { f.endWithValue("line", TavTopicFilter::kAttName); },
         {"multi\nline"}},
        {"contains %", [](TavTopicFilter& f) { f.containsValue("%", TavTopicFilter::kAttName); }, {"50%"}},
        {"a pattern of its own", [](TavTopicFilter& f) { f.setName("*^a.b$"); }, {"a.b", "axb"}},
        {"a pattern that does not compile", [](TavTopicFilter& f) { f.setName("*(("); }, {}},
        {"registered before", [](TavTopicFilter& f) { f.setsBefore(1'700'000'000'030); }, {"a.b", "axb"}},
        {"registered after", [](TavTopicFilter& f) { f.setsAfter(1'700'000'000'080); }, {"$-5", "50%"}},
        {"registered at", [](TavTopicFilter& f) { f.setsAt(1'700'000'000'020); }, {"axb"}},
        {"owner", [](TavTopicFilter& f) { f.specificValue("bob", TavTopicFilter::kAttOwner); }, {}},
    };
    for (const Case& c : cases) {
        TavTopicFilter filter;
        c.set(filter);
        EXPECT_EQ(names(manager->getTopicsForFilter(filter)), c.expected) << c.what;
    }
}

TEST_F(BrokerServiceTest, EventFilters) {
    auto lobby = registeredTopic("lobby");
    auto kitchen = registeredTopic("kitchen");
    for (const auto& [topic, name] :
         {std::pair{lobby, "CONNECT"}, std::pair{kitchen, "CONNECT"}, std::pair{lobby, "REJECT"}}) {
        now += 100;
        ASSERT_EQ(topic->publishEvent(manager->createTavEventWithName(name, "for (x)", "x")), 0);
    }
    const auto count = [this](const std::function<void(TavEventFilter&)>& set) {
        TavEventFilter filter;
        set(filter);
        return manager->getEventsForFilter(filter).size();
    };
    EXPECT_EQ(count([](TavEventFilter&) {}), 3);
    EXPECT_EQ(
        count([&](TavEventFilter& f) { f.specificValue(lobby->registredID(), TavEventFilter::kAttTopicID); }),
        2);
    EXPECT_EQ(count([](TavEventFilter& f) { f.specificValue("CONNECT", TavEventFilter::kAttName); }), 2);
    EXPECT_EQ(count([](TavEventFilter& f) { f.containsValue("(x)", TavEventFilter::kAttDescription); }), 3);
    EXPECT_EQ(count([](TavEventFilter& f) { f.specificValue("bob", TavEventFilter::kAttPublisher); }), 0);
    EXPECT_EQ(count([](TavEventFilter& f) { f.setsAfter(1'700'000'000'100); }), 2);
    EXPECT_EQ(count([](TavEventFilter& f) { f.setsBefore(1'700'000'000'100); }), 0);
    EXPECT_EQ(count([](TavEventFilter& f) { f.setsAt(1'700'000'000'200); }), 1);
    const auto events = manager->getEventsForFilter(TavEventFilter());
    ASSERT_EQ(events.size(), 3);
    EXPECT_EQ(events[2]->name(), "REJECT") << "in publication order across topics";
    TavEventFilter byId;
    byId.specificValue(events[1]->registrationID(), TavEventFilter::kAttRegistredID);
    ASSERT_EQ(manager->getEventsForFilter(byId).size(), 1);
    EXPECT_EQ(manager->getEventsForFilter(byId)[0]->getRelatedTopicID(), kitchen->registredID());
}

TEST_F(BrokerServiceTest, UnregisteringDropsEventsAndSubscriptions) {
    auto topic = registeredTopic("lobby");
    const QString oldId = topic->registredID();
    ASSERT_EQ(topic->subscribe(), 0);
    ASSERT_EQ(topic->publishEvent(manager->createTavEventWithName("e", "d", "x")), 0);
    takePushes();
    EXPECT_EQ(topic->unregisterTopic(), 0);
    EXPECT_EQ(topic->registredID(), "");
    EXPECT_FALSE(store->topic(oldId));
    EXPECT_EQ(replyType("Publish", aliceSession(), {{"event", eventXml(oldId)}}), "MsgTypeException");
    auto again = registeredTopic("lobby");
    EXPECT_NE(again->registredID(), oldId);
    ASSERT_EQ(again->publishEvent(manager->createTavEventWithName("e", "d", "x")), 0);
    EXPECT_TRUE(takePushes().isEmpty()) << "the old subscription went with its topic";
    EXPECT_EQ(again->getTopicEvents().size(), 1);
}

TEST_F(BrokerServiceTest, RefusalsAnswerExceptions) {
    auto open = registeredTopic("open");
    auto closed = manager->createTavTopicWithName("closed", "d");
    closed->start();
    closed->setReadAccessForAll(false);
    closed->setWriteAccessForAll(false);
    ASSERT_EQ(closed->registerTopic(), 0);
    ASSERT_EQ(closed->publishEvent(manager->createTavEventWithName("e", "d", "x")), 0);
    auto event = manager->createTavEventWithName("e", "d", "x");
    ASSERT_EQ(open->publishEvent(event), 0);

    const QString alice = aliceSession();
    const QString bob = sessionOf("bob@example.org");
    const QString o = open->registredID();
    const QString c = closed->registredID();
    const QString e = event->registrationID();
    const Params push{{"deviceID", "phone"}, {"brokerName", "Sondrel"}};
    struct Case {
        const char* what;
        QString operation;
        QString session;
        Params params;
        const char* type;
    };
    const QList<Case> cases{
        {"no session", "GetTopics", "", {{"topicFilter", "<TavTopicFilter/>"}}, "MsgTypeException"},
        {"forged session", "GetTopics", "forged", {{"topicFilter", "<TavTopicFilter/>"}}, "MsgTypeException"},
        {"unknown topic", "Subscribe", alice, Params{{"topicID", "nope"}} + push, "MsgTypeException"},
        {"bad id", "Subscribe", alice, Params{{"topicID", "a:b"}} + push, "MsgTypeException"},
        {"not the owner", "UnregisterTopic", bob, {{"topicID", o}}, "MsgTypeException"},
        {"no read access", "Subscribe", bob, Params{{"topicID", c}} + push, "MsgTypeException"},
        {"read access", "Subscribe", bob, Params{{"topicID", o}} + push, "MsgTypeResponse"},
        {"no write access", "Publish", bob, {{"event", eventXml(c, "bob@example.org")}}, "MsgTypeException"},
        {"claims another publisher",
         "Publish",
         bob,
         {{"event", eventXml(o, "alice@example.org")}},
         "MsgTypeException"},
        {"write access", "Publish", bob, {{"event", eventXml(o, "bob@example.org")}}, "MsgTypeResponse"},
        {"no related topic", "Publish", alice, {{"event", "<TavEvent/>"}}, "MsgTypeException"},
        {"not an event", "Publish", alice, {{"event", "<TavEvent>"}}, "MsgTypeException"},
        {"event too long", "Publish", alice, {{"event", QString(300 * 1024, 'x')}}, "MsgTypeException"},
        {"claims another owner",
         "RegisterTopic",
         bob,
         {{"topic", "<TavTopic><Name>n</Name><Owner>alice@example.org</Owner>"
                    "</TavTopic>"}},
         "MsgTypeException"},
        {"no name", "RegisterTopic", alice, {{"topic", "<TavTopic/>"}}, "MsgTypeException"},
        {"remove another's event", "RemoveEvent", bob, {{"eventID", e}, {"topicID", o}}, "MsgTypeException"},
        {"remove unknown event",
         "RemoveEvent",
         alice,
         {{"eventID", "E0"}, {"topicID", o}},
         "MsgTypeException"},
        {"bad push address",
         "Subscribe",
         alice,
         {{"topicID", o}, {"deviceID", "a b"}, {"brokerName", "Sondrel"}},
         "MsgTypeException"},
        {"bad filter date",
         "GetEvents",
         alice,
         {{"eventFilter", "<TavEventFilter><PublicationDate>$+1x"
                          "</PublicationDate></TavEventFilter>"}},
         "MsgTypeException"},
        {"no filter", "GetEvents", alice, {}, "MsgTypeException"},
        {"unsubscribe unknown topic", "UnSubscribe", alice, Params{{"topicID", "nope"}} + push,
         "MsgTypeException"},
        {"unsubscribe not subscribed", "UnSubscribe", alice, Params{{"topicID", o}} + push,
         "MsgTypeResponse"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(replyType(k.operation, k.session, k.params), k.type) << k.what;
    }
    // Events of a topic bob may not read are not shown to him.
    const auto reply = raw("GetEvents", bob, {{"eventFilter", "<TavEventFilter/>"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(MessageValues::at(*reply, 0), "2") << "the open topic's two events";
    EXPECT_EQ(manager->getEventsForFilter(TavEventFilter()).size(), 3) << "the owner sees all three";
}

TEST_F(BrokerServiceTest, TheTimesFileFollowsTheServer) {
    auto topic = registeredTopic("lobby");
    const QString times = brokerFolder("Sondrel") + "TavTopicLatestTopicTime";
    EXPECT_EQ(readAppData(times), "reg:" + topic->registredID().toUtf8() + ":1700000000000\n");
    now += 50;
    ASSERT_EQ(topic->publishEvent(manager->createTavEventWithName("e", "d", "x")), 0);
    EXPECT_EQ(topic->getLatestTopicEvents().size(), 1);
    EXPECT_EQ(readAppData(times), "reg:" + topic->registredID().toUtf8() + ":1700000000050\n");

    BrokerManager::terminateInstance();
    auto reloaded = BrokerManager::instanceOf("Sondrel");
    EXPECT_EQ(reloaded->topicLastPulledTime(topic->registredID()), 1'700'000'000'050);
}

TEST(BrokerSenderAddress, OneFormOnBothSides) {
    EXPECT_EQ(BrokerSenderAddress::forAccount("broker@example.org"), kSender);
    for (const char* bad : {"broker", "", "a b@example.org"}) {
        EXPECT_TRUE(BrokerSenderAddress::forAccount(bad).isNull()) << bad;
    }
    EXPECT_TRUE(BrokerSenderAddress::isValid(kSender));
    for (const char* bad : {"tavurl://Server:broker/tavBroker/notification/push",
                            "tavurl://server:broker@example.org/tavBroker/notification/push",
                            "tavurl://Server:broker@example.org/tavBroker/notification/push2", ""}) {
        EXPECT_FALSE(BrokerSenderAddress::isValid(bad)) << bad;
    }
    EXPECT_TRUE(BrokerSenderAddress::value().isNull());
    // Unset, a client takes the facade's setting, when it is a sender address.
    Tavmesh::instance()->setBrokerSenderAddress(QStringLiteral("tavurl://x:y/a/b/c"));
    EXPECT_TRUE(BrokerSenderAddress::value().isNull());
    Tavmesh::instance()->setBrokerSenderAddress(kSender);
    EXPECT_EQ(BrokerSenderAddress::value(), kSender);
    Tavmesh::instance()->setBrokerSenderAddress({});
    EXPECT_FALSE(BrokerSenderAddress::setValue("tavurl://x:y/a/b/c"));
    EXPECT_TRUE(BrokerSenderAddress::setValue(kSender));
    EXPECT_EQ(BrokerSenderAddress::value(), kSender);

    server::ServerConfig config;
    QString error;
    EXPECT_FALSE(config.set(BrokerSenderAddress::kSettingKey, "tavurl://x:y/a/b/c", &error));
    EXPECT_TRUE(config.set(BrokerSenderAddress::kSettingKey, kSender, &error)) << qPrintable(error);
    EXPECT_EQ(config.brokerSenderAddress, kSender);
}

} // namespace
} // namespace tavmesh::test

namespace tavmesh::test {
namespace {

QString call(BrokerService& service,
             std::shared_ptr<NetworkMessage> (BrokerService::*operation)(const NetworkMessage&,
                                                                         server::ServletContext&),
             const QList<std::pair<QString, QString>>& params, QString* first = nullptr) {
    NetworkMessageXml request(QStringLiteral("1"), QString(), QStringLiteral("MsgTypeRequest"), QString());
    request.addPayload(QStringLiteral("s"), QStringLiteral("sessionID"));
    for (const auto& [key, value] : params) {
        request.addPayload(value, key);
    }
    BrokerAloneContext context(QStringLiteral("alice@example.org"));
    auto reply = (service.*operation)(request, context);
    if (!reply && context.deferred) {
        reply = context.deferred->wait();
    }
    if (!reply) {
        return QStringLiteral("(no reply)");
    }
    if (first) {
        *first = MessageValues::at(*reply, 1);
    }
    return reply->msgType() == "MsgTypeResponse" ? QStringLiteral("ok") : MessageValues::at(*reply, 0);
}

QString topicXml(const QString& name) {
    return BrokerUtils::createStringOfTavTopic(*TavTopic::create(name, QString(2000, 'd')));
}

TEST(BrokerServiceLimits, FullStoresAndLongQueriesAreRefusedWithAReason) {
    server::MemoryBrokerStore::Limits limits;
    limits.maxBytes = 20 * 1024;
    limits.maxEventsPerTopic = 2;
    auto store = std::make_shared<server::MemoryBrokerStore>(server::MemoryBrokerStore::Clock(), limits);
    BrokerService service(store, nullptr, kSender);
    QString id;
    ASSERT_EQ(call(service, &BrokerService::registerTopic, {{"topic", topicXml("a")}}, &id), "ok");
    const QString event = BrokerServiceTest::eventXmlFor(id);
    EXPECT_EQ(call(service, &BrokerService::publish, {{"event", event}}), "ok");
    EXPECT_EQ(call(service, &BrokerService::publish, {{"event", event}}), "ok");
    EXPECT_EQ(call(service, &BrokerService::publish, {{"event", event}}), BrokerService::kReasonFull)
        << "two events a topic";
    for (int i = 0; i < 10 && call(service, &BrokerService::registerTopic,
                                   {{"topic", topicXml(QString::number(i))}}) == "ok";
         ++i) {
    }
    EXPECT_EQ(call(service, &BrokerService::registerTopic, {{"topic", topicXml("last")}}),
              BrokerService::kReasonFull);
    EXPECT_LE(store->storedBytes(), limits.maxBytes);
    const qint64 full = store->storedBytes();
    ASSERT_EQ(call(service, &BrokerService::unregisterTopic, {{"topicID", id}}), "ok");
    EXPECT_LT(store->storedBytes(), full) << "a topic's bytes go with it";

    server::BrokerServiceOptions options;
    options.matching.budget = std::chrono::milliseconds(0);
    BrokerService hurried(store, nullptr, kSender, options);
    EXPECT_EQ(call(hurried, &BrokerService::getTopics, {{"topicFilter", "<TavTopicFilter/>"}}),
              BrokerService::kReasonBudget);
    options = {};
    options.maxAnswerBytes = 3000;
    BrokerService terse(store, nullptr, kSender, options);
    EXPECT_EQ(call(terse, &BrokerService::getTopics, {{"topicFilter", "<TavTopicFilter/>"}}),
              BrokerService::kReasonAnswerTooLarge);
    EXPECT_EQ(call(terse, &BrokerService::getTopics,
                   {{"topicFilter", "<TavTopicFilter><Name>nothing</Name></TavTopicFilter>"}}),
              "ok");
}

} // namespace
} // namespace tavmesh::test
