// The broker client's operations against a scripted broker servlet: what each sends, and what it makes
// of replies a real server would not give.
#include "broker/BrokerManager.h"
#include "broker/BrokerUtils.h"
#include "server/MessageReplies.h"
#include "server/MessageValues.h"
#include "server/OperationServlet.h"
#include "tests/server/BrokerServerFixture.h"
#include "tests/support/QtPrinters.h"

#include <gtest/gtest.h>
#include <mutex>

namespace tavmesh::test {
namespace {

using server::MessageReplies;
using server::MessageValues;

struct Scripted {
    const char* type;
    QStringList values;
};

class BrokerClientTest : public BrokerServerFixture {
protected:
    void SetUp() override {
        BrokerClientFixture::SetUp();
        startServer([this](server::OperationServlet& servlet) {
            for (const char* operation : {"RegisterTopic", "UnregisterTopic", "Subscribe", "UnSubscribe",
                                          "Publish", "RemoveEvent", "GetTopics", "GetEvents"}) {
                servlet.registerOperation(operation,
                                          [this](const NetworkMessage& request, server::ServletContext&) {
                                              return answer(request);
                                          });
            }
        });
        manager = BrokerManager::instanceOf("Sondrel");
        ASSERT_TRUE(manager);
        notifier = FakeBrokerNotifier::last();
    }

    std::shared_ptr<NetworkMessage> answer(const NetworkMessage& request) {
        std::lock_guard lock(mutex);
        QStringList line{request.msgOperation()};
        for (const auto& key : request.messageKeyIndex()) {
            line << key.value_or("-") + "=" + MessageValues::forKey(request, key.value_or(QString()));
        }
        requests << line.join(' ');
        const Scripted reply =
            replies.isEmpty() ? Scripted{"MsgTypeResponse", {"0", "X"}} : replies.takeFirst();
        auto message = MessageReplies::response(request, server::MessageForm::Xml, reply.values);
        message->setMsgType(reply.type);
        return message;
    }
    void script(std::initializer_list<Scripted> next) {
        std::lock_guard lock(mutex);
        replies = next;
    }
    QStringList takeRequests() {
        std::lock_guard lock(mutex);
        return std::exchange(requests, {});
    }

    // A topic the server has registered as T1, owned by alice.
    std::shared_ptr<TavTopic> registered() {
        auto topic = manager->createTavTopicWithName("room", "d");
        script({{"MsgTypeResponse", {"100", "T1"}}});
        EXPECT_EQ(topic->registerTopic(), 0);
        takeRequests();
        return topic;
    }
    static QString eventText(const QString& id, const QString& date) {
        auto event = TavTopicEvent::createBlank();
        event->setRegistrationID(id);
        event->setPublicationDate(date);
        return BrokerUtils::createStringOfTavEvent(*event);
    }

    std::shared_ptr<BrokerManager> manager;
    std::shared_ptr<FakeBrokerNotifier> notifier;
    std::mutex mutex;
    QList<Scripted> replies;
    QStringList requests;
};

TEST_F(BrokerClientTest, RegisterTakesTheDateAndIdOfTheReply) {
    auto topic = manager->createTavTopicWithName("room", "d");
    script({{"MsgTypeResponse", {"500", "T42"}}});
    EXPECT_EQ(topic->registerTopic(), 0);
    EXPECT_EQ(topic->registrationDate(), "500");
    EXPECT_EQ(topic->registredID(), "T42");
    EXPECT_EQ(topic->owner(), "alice@example.org");
    EXPECT_TRUE(topic->isCommunicating());
    EXPECT_EQ(manager->topicLastPulledTime("T42"), 500);
    const QStringList sent = takeRequests();
    ASSERT_EQ(sent.size(), 1);
    EXPECT_TRUE(sent[0].startsWith("RegisterTopic sessionID=")) << qPrintable(sent[0]);
    EXPECT_TRUE(sent[0].contains("topic=<TavTopic>\n<Name>room</Name>\n<RegistredID></RegistredID>\n"
                                 "<Owner>alice@example.org</Owner>"));

    // Registered again: sent again, and the stored time is kept.
    manager->setTopicLastPulledTimeFor(*topic, 900);
    script({{"MsgTypeResponse", {"700", "T42"}}});
    EXPECT_EQ(topic->registerTopic(), 0);
    EXPECT_EQ(manager->topicLastPulledTime("T42"), 900);
}

TEST_F(BrokerClientTest, EveryFailedRequestAnswersMinusFourAndChangesNothing) {
    const Scripted failures[] = {{"MsgTypeException", {"Unknown topic", "x"}}, {"MsgTypeResponse", {"1"}}};
    for (const Scripted& failure : failures) {
        SCOPED_TRACE(std::string(failure.type) + " " + std::to_string(failure.values.size()));
        auto topic = registered();
        notifier->subscribeForNotification(topic);
        notifier->setStatus(3);
        manager->setTopicLastPulledTimeFor(*topic, 100);
        auto published = manager->createTavEventWithName("e", "d", "x");
        published->setRegistrationID("E1");
        published->setPublicationDate("5");
        auto fresh = manager->createTavEventWithName("e", "d", "x");

        const std::pair<const char*, std::function<int()>> operations[] = {
            {"UnregisterTopic", [&] { return topic->unregisterTopic(); }},
            {"Subscribe", [&] { return topic->subscribe(); }},
            {"UnSubscribe", [&] { return topic->unSubscribe(); }},
            {"Publish", [&] { return topic->publishEvent(fresh); }},
            {"RemoveEvent", [&] { return topic->removeEvent(published); }},
            {"RegisterTopic", [&] { return manager->createTavTopicWithName("room", "d")->registerTopic(); }},
        };
        for (const auto& [name, operation] : operations) {
            script({failure});
            EXPECT_EQ(operation(), -4) << name;
            EXPECT_EQ(takeRequests().size(), 1) << name;
        }
        EXPECT_EQ(topic->registredID(), "T1");
        EXPECT_EQ(manager->topicLastPulledTime("T1"), 100);
        EXPECT_TRUE(notifier->isSubscribe("T1"));
        EXPECT_EQ(published->registrationID(), "E1");
        EXPECT_EQ(published->publicationDate(), "5");
        EXPECT_EQ(fresh->getRelatedTopicID(), "") << "a failed publication unties the event's id";
        EXPECT_EQ(fresh->relatedTopic(), topic);
        EXPECT_FALSE(fresh->isPublished());
    }
}

TEST_F(BrokerClientTest, AccessChecksRefuseWithoutARequest) {
    auto topic = registered();
    auto bobs = manager->createTavTopicWithName("bob's", "d");
    bobs->setOwner("bob");
    bobs->setReadAccForAll(false);
    bobs->setWriteAccForAll(false);
    EXPECT_EQ(bobs->subscribe(), -8) << "not registered, and refused all the same";
    bobs->setRegistredID("T2");
    EXPECT_EQ(bobs->subscribe(), -8);
    EXPECT_EQ(bobs->unregisterTopic(), -8);
    EXPECT_EQ(bobs->publishEvent(manager->createTavEventWithName("e", "d", "x")), -8);
    EXPECT_TRUE(bobs->getTopicEvents().isEmpty());
    EXPECT_TRUE(bobs->getLatestTopicEventsFrom(std::nullopt).isEmpty());

    // Removing takes the publisher to be the login, whatever the topic allows.
    auto others = manager->createTavEventWithName("e", "d", "x");
    others->setPublisher("carol");
    others->setRegistrationID("E1");
    EXPECT_EQ(topic->removeEvent(others), -8);
    EXPECT_EQ(topic->removeEvent(nullptr), -8);
    EXPECT_EQ(takeRequests(), QStringList()) << "none of these reached the server";

    // Preconditions.
    EXPECT_EQ(topic->unSubscribe(), -4) << "the notifier is stopped";
    auto unregistered = manager->createTavTopicWithName("new", "d");
    EXPECT_EQ(unregistered->publishEvent(manager->createTavEventWithName("e", "d", "x")), -4);
    EXPECT_EQ(unregistered->unregisterTopic(), -4);
    EXPECT_EQ(topic->publishEvent(nullptr), -8) << "a missing event fails the access check first";
    auto unpublished = manager->createTavEventWithName("e", "d", "x");
    EXPECT_EQ(topic->removeEvent(unpublished), -4);
    EXPECT_EQ(takeRequests(), QStringList());
}

TEST_F(BrokerClientTest, SubscribeAndUnsubscribeThroughTheNotifier) {
    auto topic = registered();
    manager->setTopicLastPulledTimeFor(*topic, 800);
    script({{"MsgTypeResponse", {"700", "T1"}}});
    EXPECT_EQ(topic->subscribe(), 0);
    EXPECT_EQ(manager->topicLastPulledTime("T1"), 800) << "an earlier time does not move it back";
    EXPECT_EQ(notifier->calls(), QStringList{"subscribe T1"});
    EXPECT_EQ(takeRequests(), QStringList{"Subscribe sessionID=" + topic->sessionID() +
                                          " topicID=T1 deviceID=dev-1 brokerName=Sondrel"});

    notifier->setStatus(3);
    EXPECT_EQ(topic->unSubscribe(), 0);
    EXPECT_FALSE(notifier->isSubscribe("T1"));
    EXPECT_EQ(takeRequests(), QStringList{"UnSubscribe sessionID=" + topic->sessionID() +
                                          " topicID=T1 deviceID=dev-1 brokerName=Sondrel"});
    EXPECT_EQ(topic->unSubscribe(), -4) << "no longer subscribed";

    EXPECT_EQ(topic->unregisterTopic(), 0);
    EXPECT_EQ(topic->registredID(), "");
    EXPECT_EQ(manager->topicLastPulledTime("T1"), std::nullopt);
    notifier->subscribeForNotification(registered());
    topic->setRegistredID("");
    EXPECT_EQ(topic->unSubscribe(), -4) << "an unregistered topic";
}

TEST_F(BrokerClientTest, PublishAndRemove) {
    auto topic = registered();
    auto event = manager->createTavEventWithName("AUTHORIZE", "d", "payload");
    script({{"MsgTypeResponse", {"1234", "E9"}}});
    EXPECT_EQ(topic->publishEvent(event), 0);
    EXPECT_EQ(event->publicationDate(), "1234");
    EXPECT_EQ(event->registrationID(), "E9");
    EXPECT_EQ(event->getRelatedTopicID(), "T1");
    const QStringList sent = takeRequests();
    ASSERT_EQ(sent.size(), 1);
    EXPECT_TRUE(sent[0].contains("<RelatedTopic>T1</RelatedTopic>")) << qPrintable(sent[0]);
    EXPECT_EQ(manager->topicLastPulledTime("T1"), 100) << "publishing does not move the time";

    script({{"MsgTypeResponse", {"1234", "E9"}}});
    EXPECT_EQ(topic->removeEvent(event), 0);
    EXPECT_EQ(takeRequests(),
              QStringList{"RemoveEvent sessionID=" + topic->sessionID() + " eventID=E9 topicID=T1"});
}

TEST_F(BrokerClientTest, QueriesReadEveryRecordFromTheSecondParameterOn) {
    TavTopicFilter filter;
    script({{"MsgTypeResponse", {"1"}}});
    EXPECT_TRUE(manager->getTopicsForFilter(filter).isEmpty());
    auto topic = TavTopic::create("found", "d");
    script({{"MsgTypeException",
             {"<TavTopic><Name>skipped</Name></TavTopic>", "not a topic",
              BrokerUtils::createStringOfTavTopic(*topic)}}});
    const auto found = manager->getTopicsForFilter(filter);
    ASSERT_EQ(found.size(), 1) << "parameter 0 is not read, nor the reply's type";
    EXPECT_EQ(found[0]->name(), "found");
    EXPECT_EQ(found[0]->broker(), manager);
    const QStringList sent = takeRequests();
    ASSERT_EQ(sent.size(), 2);
    EXPECT_TRUE(sent[0].startsWith("GetTopics sessionID="));
    EXPECT_TRUE(sent[0].contains(" topicFilter=<TavTopicFilter>"));
}

TEST_F(BrokerClientTest, RelatedTopicIsLookedUpOnceFound) {
    auto event = manager->createTavEventWithName("e", "d", "x");
    EXPECT_FALSE(event->getRelatedTopic());
    EXPECT_EQ(takeRequests(), QStringList()) << "no id: nothing to ask";
    event->setRelatedTopicID("T7");
    script({{"MsgTypeResponse", {"0"}}});
    EXPECT_FALSE(event->getRelatedTopic());
    auto topic = TavTopic::create("room", "d");
    topic->setRegistredID("T7");
    script({{"MsgTypeResponse", {"1", BrokerUtils::createStringOfTavTopic(*topic)}}});
    const auto related = event->getRelatedTopic();
    ASSERT_TRUE(related) << "a failed look-up is not remembered";
    EXPECT_EQ(event->getRelatedTopic(), related);
    const QStringList sent = takeRequests();
    ASSERT_EQ(sent.size(), 2) << "the found topic is kept";
    EXPECT_TRUE(sent[1].contains("<RegistredID>T7</RegistredID>"));
}

TEST_F(BrokerClientTest, LatestEventsComeInDateOrderAndMoveTheTime) {
    auto topic = registered();
    script({{"MsgTypeResponse", {"2", eventText("a", "500"), eventText("b", "200")}}});
    auto events = topic->getLatestTopicEventsFrom(std::nullopt);
    ASSERT_EQ(events.size(), 2);
    EXPECT_EQ(events[0]->registrationID(), "b");
    EXPECT_EQ(events[1]->relatedTopic(), topic);
    EXPECT_EQ(manager->topicLastPulledTime("T1"), 500);
    QStringList sent = takeRequests();
    ASSERT_EQ(sent.size(), 1);
    EXPECT_TRUE(sent[0].contains("<PublicationDate></PublicationDate>\n<RelatedTopic>T1</RelatedTopic>"))
        << qPrintable(sent[0]);

    // Dates compare as numbers: 100 ms is later than 90 ms.
    script({{"MsgTypeResponse", {"2", eventText("later", "100"), eventText("earlier", "90")}}});
    events = topic->getLatestTopicEventsFrom(80);
    ASSERT_EQ(events.size(), 2);
    EXPECT_EQ(events[0]->registrationID(), "earlier");
    EXPECT_EQ(manager->topicLastPulledTime("T1"), 500) << "a later stored time is kept";
    sent = takeRequests();
    EXPECT_TRUE(sent[0].contains("<PublicationDate>$+80</PublicationDate>"));

    // getLatestTopicEvents asks from the stored time; no events and no date change nothing.
    script({{"MsgTypeResponse", {"0"}}});
    EXPECT_TRUE(topic->getLatestTopicEvents().isEmpty());
    EXPECT_TRUE(takeRequests()[0].contains("<PublicationDate>$+500</PublicationDate>"));
    manager->removeTopicLastPulledTimeFor(*topic);
    script({{"MsgTypeResponse", {"0"}}});
    EXPECT_TRUE(topic->getLatestTopicEvents().isEmpty());
    EXPECT_EQ(manager->topicLastPulledTime("T1"), std::nullopt);

    script({{"MsgTypeResponse", {"1", eventText("c", "300")}}});
    events = topic->getTopicEvents();
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0]->relatedTopic(), topic);
    EXPECT_EQ(manager->topicLastPulledTime("T1"), std::nullopt) << "reading all events moves no time";
}

class BrokerClientLoginFailureTest : public BrokerServerFixture {};

TEST_F(BrokerClientLoginFailureTest, NoSessionNoRequest) {
    int requests = 0;
    startServer(
        [&requests](server::OperationServlet& servlet) {
            servlet.registerOperation(
                "RegisterTopic", [&requests](const NetworkMessage& request, server::ServletContext& context) {
                    ++requests;
                    return MessageReplies::response(request, context.form(), {"1", "T1"});
                });
        },
        QStringLiteral("wrong"));
    auto manager = BrokerManager::instanceOf("Sondrel");
    ASSERT_TRUE(manager);
    auto topic = manager->createTavTopicWithName("room", "d");
    EXPECT_EQ(topic->registerTopic(), -4);
    EXPECT_EQ(topic->registredID(), "");
    EXPECT_FALSE(topic->isCommunicating());
    EXPECT_EQ(topic->owner(), "alice@example.org");
    topic->setRegistredID("T1");
    EXPECT_EQ(topic->subscribe(), -4) << "its access check passes";
    EXPECT_TRUE(manager->getTopicsForFilter(TavTopicFilter()).isEmpty());
    EXPECT_EQ(requests, 0);
}

} // namespace
} // namespace tavmesh::test
