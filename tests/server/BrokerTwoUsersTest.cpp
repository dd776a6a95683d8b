// The broker between two logins over loopback, the shared password user and a certificate user:
// what one may do to the other's topic.
#include "broker/BrokerUtils.h"
#include "broker/TavEventFilter.h"
#include "broker/TavTopic.h"
#include "broker/TavTopicEvent.h"
#include "core/NetworkMessageXml.h"
#include "server/broker/BrokerService.h"
#include "server/store/MemoryBrokerStore.h"
#include "server/MessageValues.h"
#include "server/OperationServlet.h"
#include "tests/server/ServerFixture.h"
#include "tests/server/TwoUsers.h"
#include "tests/support/QtPrinters.h"

#include <atomic>
#include <gtest/gtest.h>

namespace tavmesh::test {
namespace {

using server::BrokerService;
using server::MessageValues;

constexpr qint64 kHour = 60LL * 60 * 1000;
const QString kOwner = QString::fromLatin1(ServerFixture::kLogin);
const QString kGuest = QString::fromLatin1(TwoUsers::kCertificateUser);
const QString kShareFull = QString::fromLatin1(BrokerService::kReasonUserFull);
const QString kNotOwner = QString::fromLatin1(BrokerService::kReasonNotOwner);

class BrokerTwoUsersTest : public ::testing::Test {
protected:
    using Params = ServerFixture::Params;

    void start(server::MemoryBrokerStore::Limits limits = {}) {
        ASSERT_TRUE(TwoUsers::addCertificateUser(fixture.config()));
        store = std::make_shared<server::MemoryBrokerStore>([this] { return now.load(); }, limits);
        server = server::TavmeshServer::create(fixture.config());
        ASSERT_TRUE(server);
        BrokerService::install(std::make_shared<BrokerService>(store, nullptr, QString()), *server->broker());
        ASSERT_TRUE(server->start());
        url = QStringLiteral("http://127.0.0.1:%1/broker").arg(server->httpPort());
        owner = TwoUsers::passwordLogin(url);
        guest = TwoUsers::certificateLogin(url);
        ASSERT_FALSE(owner.isEmpty());
        ASSERT_FALSE(guest.isEmpty());
    }

    QStringList call(const QString& operation, const QString& session, const Params& params) {
        return ServerFixture::call(url, session, operation, params);
    }
    QString registerTopic(const QString& session, const QString& name) {
        const auto topic = TavTopic::create(name, QStringLiteral("d"));
        const QStringList reply = call("RegisterTopic", session, {{"topic", BrokerUtils::createStringOfTavTopic(*topic)}});
        return reply.size() == 3 && reply[0] == "ok" ? reply[2] : QString();
    }
    // "ok", or the reason of the refusal.
    QString publish(const QString& session, const QString& topicId, const QString& publisher, qint32 duration,
                    const QByteArray& data = "x") {
        auto event = TavTopicEvent::createBlank();
        event->setName(QStringLiteral("AUTHORIZE"));
        event->setPublisher(publisher);
        event->setDuration(duration);
        event->setData(data);
        auto topic = TavTopic::create(QString(), QString());
        topic->setRegistredID(topicId);
        event->setRelatedTopic(topic);
        return call("Publish", session, {{"event", BrokerUtils::createStringOfTavEvent(*event)}}).value(0);
    }
    // The texts of the topic's events the session reads.
    QStringList events(const QString& session, const QString& topicId) {
        TavEventFilter filter;
        filter.setTopicID(topicId);
        const QStringList reply =
            call("GetEvents", session, {{"eventFilter", BrokerUtils::createStringOfTavEventFilter(filter)}});
        return reply.value(0) == "ok" ? reply.mid(2) : QStringList{reply.value(0)};
    }
    QStringList topics(const QString& session) {
        const QStringList reply = call("GetTopics", session, {{"topicFilter", "<TavTopicFilter/>"}});
        return reply.value(0) == "ok" ? reply.mid(2) : QStringList{reply.value(0)};
    }

    std::atomic<qint64> now{1'700'000'000'000};
    ServerFixture fixture;
    std::shared_ptr<server::MemoryBrokerStore> store;
    std::unique_ptr<server::TavmeshServer> server;
    QString url;
    QString owner;
    QString guest;
};

// A member of a room publishes on the owner's topic (its admission requests); what it keeps there is
// bounded and kept an hour at most, whatever duration it asks for, while the owner's own events are not.
TEST_F(BrokerTwoUsersTest, AGuestKeepsABoundedShareOfAnotherUsersTopicForAnHourAtMost) {
    server::MemoryBrokerStore::Limits limits;
    limits.maxEventsPerGuest = 3;
    limits.maxBytesPerGuest = 64 * 1024;
    start(limits);
    const QString room = registerTopic(owner, "room");
    const QString own = registerTopic(guest, "guest's own");
    ASSERT_FALSE(room.isEmpty());
    ASSERT_FALSE(own.isEmpty());

    EXPECT_EQ(publish(guest, room, kGuest, TavTopicEvent::kDurationMonth, QByteArray(100 * 1024, 'x')),
              kShareFull)
        << "more bytes than a guest's share";
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(publish(guest, room, kGuest, TavTopicEvent::kDurationMonth), "ok") << i;
    }
    EXPECT_EQ(publish(guest, room, kGuest, TavTopicEvent::kDurationHour), kShareFull)
        << "more events than a guest's share";
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(publish(owner, room, kOwner, TavTopicEvent::kDurationDay), "ok") << "the owner's own topic";
        EXPECT_EQ(publish(guest, own, kGuest, TavTopicEvent::kDurationMonth), "ok") << "the guest's own topic";
    }
    const QStringList seen = events(owner, room);
    ASSERT_EQ(seen.size(), 8);
    for (const QString& text : seen) {
        EXPECT_TRUE(text.contains(text.contains(kGuest) ? "<Duration>hour</Duration>" : "<Duration>day</Duration>"))
            << qPrintable(text);
    }

    now += kHour + 1000;
    EXPECT_EQ(events(owner, room).size(), 5) << "the guest's events are gone after an hour, the owner's are not";
    EXPECT_EQ(events(owner, own).size(), 5) << "the guest's month on its own topic";
    EXPECT_EQ(publish(guest, room, kGuest, TavTopicEvent::kDurationHour), "ok") << "the expired ones freed its share";

    // The topic's events go with it; the guest's share of it too.
    ASSERT_EQ(call("UnregisterTopic", owner, {{"topicID", room}}).value(0), "ok");
    EXPECT_TRUE(events(guest, room).isEmpty());
    const QString again = registerTopic(owner, "room");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(publish(guest, again, kGuest, TavTopicEvent::kDurationHour), "ok") << i;
    }
}

// Whoever registers a name first owns its topic: a later registration of the name answers that topic,
// which names its true owner, and only that owner may unregister it.
TEST_F(BrokerTwoUsersTest, ATopicRegisteredFirstByAnotherUserNamesItsOwnerWhoAloneMayUnregisterIt) {
    start();
    const QString squatted = registerTopic(guest, "room");
    ASSERT_FALSE(squatted.isEmpty());
    EXPECT_EQ(registerTopic(owner, "room"), squatted);
    const QStringList listed = topics(owner);
    ASSERT_EQ(listed.size(), 1);
    EXPECT_TRUE(listed[0].contains("<Owner>" + kGuest + "</Owner>")) << qPrintable(listed[0]);

    EXPECT_EQ(call("UnregisterTopic", owner, {{"topicID", squatted}}).value(0), kNotOwner);
    EXPECT_EQ(topics(guest).size(), 1) << "still there";
    EXPECT_EQ(call("UnregisterTopic", guest, {{"topicID", squatted}}).value(0), "ok");
    const QString own = registerTopic(owner, "room");
    EXPECT_NE(own, squatted);
    EXPECT_TRUE(topics(guest).value(0).contains("<Owner>" + kOwner + "</Owner>"));
    EXPECT_EQ(call("UnregisterTopic", guest, {{"topicID", own}}).value(0), kNotOwner);
}

} // namespace
} // namespace tavmesh::test
