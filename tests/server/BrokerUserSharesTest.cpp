// The broker's shares between two users over loopback, one owning a room's topic and a certificate
// login against it: what one user fills is its own share, never the room's
// subscribers or the pushes of the room's publications.
#include "broker/BrokerUtils.h"
#include "broker/TavTopic.h"
#include "broker/TavTopicEvent.h"
#include "core/TavLogger.h"
#include "platform/log/LogSink.h"
#include "server/broker/BrokerService.h"
#include "server/OperationServlet.h"
#include "server/login/SessionAuthority.h"
#include "server/store/MemoryBrokerStore.h"
#include "server/store/SqliteBrokerStore.h"
#include "tests/server/GatedPushes.h"
#include "tests/server/ServerFixture.h"
#include "tests/server/TwoUsers.h"
#include "tests/support/QtPrinters.h"

#include <QDir>
#include <QTemporaryDir>
#include <chrono>
#include <gtest/gtest.h>

namespace tavmesh::test {
namespace {

using server::BrokerService;
using server::BrokerStore;
using namespace std::chrono_literals;

// The room's owner, signed in as the server would hand it a session: a user whose name makes push
// addresses, as the room's members' do.
const QString kOwner = QStringLiteral("anna@example.org");
const QString kGuest = QString::fromLatin1(TwoUsers::kCertificateUser);
const QString kShareFull = QString::fromLatin1(BrokerService::kReasonUserFull);
const QString kSender = QStringLiteral("tavurl://Server:broker@example.org/tavBroker/notification/push");

class BrokerUserSharesTest : public ::testing::Test {
protected:
    using Params = ServerFixture::Params;

    // The shares' warnings are logged.
    void start(server::MemoryBrokerStore::Limits limits, server::BrokerServiceOptions options = {}) {
        TavLogger::setDefaultLevel(QStringLiteral("WARN"));
        ASSERT_TRUE(TwoUsers::addCertificateUser(fixture.config()));
        service = std::make_shared<BrokerService>(std::make_shared<server::MemoryBrokerStore>(
                                                      server::MemoryBrokerStore::Clock(), limits),
                                                  pushes, kSender, options);
        server = server::TavmeshServer::create(fixture.config());
        ASSERT_TRUE(server);
        BrokerService::install(service, *server->broker());
        ASSERT_TRUE(server->start());
        url = QStringLiteral("http://127.0.0.1:%1/broker").arg(server->httpPort());
        owner = server::SessionAuthority::create(fixture.config().dataDir)->issue(kOwner);
        guest = TwoUsers::certificateLogin(url);
        ASSERT_FALSE(owner.isEmpty());
        ASSERT_FALSE(guest.isEmpty());
    }

    QString registerTopic(const QString& session, const QString& name) {
        const QStringList reply = ServerFixture::call(
            url, session, "RegisterTopic",
            {{"topic", BrokerUtils::createStringOfTavTopic(*TavTopic::create(name, QStringLiteral("d")))}});
        return reply.value(0) == "ok" ? reply.value(2) : QString();
    }
    // "ok", or the reason of the refusal.
    QString subscribe(const QString& session, const QString& topicId, const QString& device) {
        return ServerFixture::call(url, session, "Subscribe",
                                   {{"topicID", topicId}, {"deviceID", device}, {"brokerName", "Sondrel"}})
            .value(0);
    }
    QString publish(const QString& session, const QString& topicId, const QString& name) {
        auto event = TavTopicEvent::createBlank();
        event->setName(name);
        auto topic = TavTopic::create(QString(), QString());
        topic->setRegistredID(topicId);
        event->setRelatedTopic(topic);
        return ServerFixture::call(url, session, "Publish", {{"event", BrokerUtils::createStringOfTavEvent(*event)}})
            .value(0);
    }
    // How many of the session's subscriptions to the topic, from devices prefix0, prefix1, ...,
    // were taken; the reasons of the others, each once, in refusals.
    int subscribeMany(const QString& session, const QString& topicId, const QString& prefix, int count,
                      QStringList* refusals) {
        int taken = 0;
        refusals->clear();
        for (int i = 0; i < count; ++i) {
            const QString answer = subscribe(session, topicId, prefix + QString::number(i));
            if (answer == "ok") {
                ++taken;
            } else if (!refusals->contains(answer)) {
                refusals->append(answer);
            }
        }
        return taken;
    }
    static int linesWith(const platform::LogCapture& capture, const QString& text) {
        return int(capture.lines().filter(text).size());
    }

    ServerFixture fixture;
    std::shared_ptr<GatedPushes> pushes = std::make_shared<GatedPushes>();
    std::shared_ptr<BrokerService> service;
    std::unique_ptr<server::TavmeshServer> server;
    QString url;
    QString owner;
    QString guest;
};

// A user subscribing over and over to a room's topic stops at its share of it, long before the
// topic's room runs out: the room's own members still subscribe, and the refusal is logged once.
TEST_F(BrokerUserSharesTest, AnotherUsersSubscriptionsStopAtItsShareAndTheRoomsMembersStillSubscribe) {
    server::MemoryBrokerStore::Limits limits;
    limits.maxSubscribersPerTopic = 30;
    limits.maxSubscriptionsPerGuest = 10;
    limits.maxSubscriptionsPerUser = 25;
    start(limits);
    const QString room = registerTopic(owner, "room");
    const QString other = registerTopic(owner, "other");
    ASSERT_FALSE(room.isEmpty());
    platform::LogCapture capture;

    QStringList refusals;
    EXPECT_EQ(subscribeMany(guest, room, "g", 40, &refusals), 10) << "its share of another's topic";
    EXPECT_EQ(refusals, QStringList{kShareFull});
    EXPECT_EQ(linesWith(capture, kGuest + " has filled its own share of subscriptions"), 1)
        << "once for 30 refusals: " << qPrintable(capture.lines().join('\n'));
    EXPECT_EQ(subscribeMany(owner, room, "member", 20, &refusals), 20) << "the room's members: " << qPrintable(refusals.join(", "));
    EXPECT_EQ(service->store()->subscriberCount(room), 30);

    // Its subscriptions in all: another topic, and its own, take what is left of them.
    EXPECT_EQ(subscribeMany(guest, other, "h", 20, &refusals), 10);
    EXPECT_EQ(refusals, QStringList{kShareFull});
    const QString own = registerTopic(guest, "guest's own");
    EXPECT_EQ(subscribeMany(guest, own, "i", 20, &refusals), 5) << "its own topic alike";
    // What it gives up is its own again.
    ASSERT_EQ(ServerFixture::call(url, guest, "UnSubscribe", {{"topicID", room}, {"deviceID", "g0"}, {"brokerName", "Sondrel"}})
                  .value(0),
              "ok");
    EXPECT_EQ(subscribe(guest, own, "i5"), "ok");
    EXPECT_EQ(subscribe(guest, own, "i6"), kShareFull);
}

// While another user's pushes wait, its subscriptions to the room's topic fill only its own share
// of waiting pushes: the room's publications go on and reach the room's members, and the other
// user's addresses miss those it has no room for, logged once.
TEST_F(BrokerUserSharesTest, TheRoomsPublicationsGoWhileAnotherUsersPushesWait) {
    server::BrokerServiceOptions options;
    options.fanOut.maxQueuedPushesPerUser = 15;
    options.fanOut.maxQueuedPushes = 100;
    start({}, options);
    const QString room = registerTopic(owner, "room");
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(subscribe(owner, room, QStringLiteral("member%1").arg(i)), "ok");
    }
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(subscribe(guest, room, QStringLiteral("g%1").arg(i)), "ok");
    }
    platform::LogCapture capture;

    // The first publication's pushes are held by the push queue; the others wait behind them.
    for (const char* name : {"e1", "e2", "e3", "e4", "e5"}) {
        EXPECT_EQ(publish(owner, room, QString::fromLatin1(name)), "ok") << name;
    }
    EXPECT_EQ(publish(owner, room, "e6"), BrokerService::kReasonBusy) << "the owner's own 15 pushes wait";
    EXPECT_EQ(linesWith(capture, "Pushes to the addresses of " + kGuest + " are dropped"), 1)
        << qPrintable(capture.lines().join('\n'));

    pushes->open();
    ASSERT_TRUE(service->waitForPushes(10s));
    QStringList members;
    QStringList others;
    for (const QString& address : pushes->addresses()) {
        (address.contains(kGuest) ? others : members) << address;
    }
    EXPECT_EQ(members.size(), 15) << "every publication to each of the three members";
    EXPECT_EQ(others.size(), 10) << "the first publication only";
    EXPECT_EQ(publish(owner, room, "e7"), "ok") << "room again once they went out";
}

// After a restart the shares count the subscriptions loaded from the file: what a user had stays
// its own, what it may still add is what was left.
TEST(BrokerUserShares, ARestartCountsTheLoadedSubscriptionsAgainstTheirShares) {
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath(QString::fromLatin1(server::SqliteBrokerStore::kFileName));
    server::MemoryBrokerStore::Limits limits;
    limits.maxSubscriptionsPerGuest = 3;
    const auto address = [](const QString& user, int device) {
        return BrokerService::subscriberAddress(user, QStringLiteral("dev%1").arg(device), QStringLiteral("Sondrel"));
    };
    qint64 upToDate = 0;
    QString topicId;
    {
        auto store = server::SqliteBrokerStore::open(path, {}, limits);
        ASSERT_TRUE(store);
        server::BrokerTopicEntry topic;
        topic.name = QStringLiteral("room");
        topic.owner = kOwner;
        topicId = store->registerTopic(topic)->id;
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(store->subscribe(topicId, address(kGuest, i), kGuest, &upToDate), BrokerStore::Outcome::Done);
        }
        for (int i = 0; i < 5; ++i) {
            ASSERT_EQ(store->subscribe(topicId, address(kOwner, i), kOwner, &upToDate), BrokerStore::Outcome::Done);
        }
    }
    auto store = server::SqliteBrokerStore::open(path, {}, limits);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->subscriberCount(topicId), 8);
    const QHash<QString, qsizetype> counts = store->subscriberCounts(topicId);
    EXPECT_EQ(counts.value(kGuest), 3);
    EXPECT_EQ(counts.value(kOwner), 5);
    EXPECT_EQ(store->subscribe(topicId, address(kGuest, 0), kGuest, &upToDate), BrokerStore::Outcome::Done)
        << "loaded once, answered again";
    EXPECT_EQ(store->subscribe(topicId, address(kGuest, 3), kGuest, &upToDate), BrokerStore::Outcome::UserFull);
    EXPECT_EQ(store->subscribe(topicId, address(kOwner, 5), kOwner, &upToDate), BrokerStore::Outcome::Done);
}

} // namespace
} // namespace tavmesh::test
