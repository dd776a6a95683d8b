// tavmesh-server's servlets as the program sets them up, with the shared password login and carol's
// certificate login: a person's address is refused to every other login at the proxy, the
// streaming proxy, the repository and the broker, however it is spelt, whoever used it first and
// across a restart; the broker's sender address is nobody's.
#include "broker/BrokerSenderAddress.h"
#include "broker/BrokerUtils.h"
#include "broker/TavTopic.h"
#include "discovery/DiscoveryUtils.h"
#include "discovery/ResourceDescription.h"
#include "server/broker/BrokerService.h"
#include "server/MessageValues.h"
#include "server/repository/RepositoryService.h"
#include "server/ServerServices.h"
#include "server/streaming/StreamingService.h"
#include "server/proxy/ProxyService.h"
#include "tests/server/ServerFixture.h"
#include "tests/server/StreamingFixture.h"
#include "tests/server/TwoUsers.h"
#include "tests/support/QtPrinters.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <gtest/gtest.h>

namespace tavmesh::test {
namespace {

using namespace std::chrono_literals;
using server::ProxyService;
using server::RepositoryService;
using server::StreamingService;

const QString kSender = BrokerSenderAddress::forAccount(QStringLiteral("broker@example.org"));
// anna has no login of her own: she signs in with the shared one.
const QString kAnnasReceiver = QStringLiteral("tavurl://dev-anna:anna@example.org/sondrel/lobby/localReceiver/");
const QString kAnnasSender = QStringLiteral("tavurl://dev-anna:anna@example.org/sondrel/lobby/localSender/");
const QString kAnnasPush = QStringLiteral("tavurl://dev-anna:anna@example.org/tavBrokerSubscriber/notification/push_b");
const QString kCarolsReceiver =
    QStringLiteral("tavurl://dev-carol:%1/sondrel/lobby/localReceiver/").arg(QLatin1String(TwoUsers::kCertificateUser));
const QString kCarolsSender =
    QStringLiteral("tavurl://dev-carol:%1/sondrel/lobby/localSender/").arg(QLatin1String(TwoUsers::kCertificateUser));
const QString kOk = QStringLiteral("ok");
const QString kAddressInUse = QString::fromLatin1(StreamingService::kReasonAddressInUse);
const QString kForeignSource = QString::fromLatin1(ProxyService::kReasonForeignSource);

class AddressOwnersTest : public ::testing::Test {
protected:
    // carolHasLogin false: the certificate folder is set up empty, for the test to fill.
    void start(bool carolHasLogin = true, server::ServerServices::Options options = {}) {
        server::ServerConfig& config = fixture_.config();
        config.httpsPort = -1;
        config.brokerSenderAddress = kSender;
        if (carolHasLogin) {
            ASSERT_TRUE(TwoUsers::addCertificateUser(config));
        } else {
            config.userCertificates = QFileInfo(config.dataDir).dir().filePath(QStringLiteral("users"));
            ASSERT_TRUE(QDir().mkpath(config.userCertificates));
        }
        options_ = options;
        startServer();
        ASSERT_FALSE(HasFatalFailure());
        shared_ = TwoUsers::passwordLogin(url("/proxy"));
        ASSERT_FALSE(shared_.isEmpty());
        if (carolHasLogin) {
            carol_ = TwoUsers::certificateLogin(url("/proxy"));
            ASSERT_FALSE(carol_.isEmpty());
        }
    }
    void startServer() {
        server_ = server::TavmeshServer::create(fixture_.config());
        ASSERT_TRUE(server_);
        services_ = server::ServerServices::install(*server_, fixture_.config(), options_);
        ASSERT_TRUE(server_->start());
    }
    // Killed and started again over the same data folder: the sessions stay good.
    void restart() {
        server_.reset();
        services_ = {};
        startServer();
    }
    QString url(const char* path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(server_->httpPort()).arg(path); }

    // "ok", or the reason of the refusal.
    static QString outcome(const std::shared_ptr<NetworkMessage>& reply) {
        if (!reply) {
            return QStringLiteral("(no reply)");
        }
        return reply->msgType() == QLatin1String("MsgTypeResponse") ? kOk
                                                                    : server::MessageValues::at(*reply, 0);
    }
    static QString outcome(const QStringList& reply) { return reply.value(0); }
    QString receiveAtProxy(const QString& session, const QString& address) {
        return outcome(ServerFixture::call(url("/proxy"), session, ProxyService::kStartReceiverMux,
                                           {{"sourceID", address}, {"isKeepMessages", "true"}, {"isForceNewTunnel", "true"}}));
    }
    QString relayFrom(const QString& session, const QString& source) {
        return outcome(ServerFixture::call(url("/proxy"), session, ProxyService::kOpenConnection,
                                           {{"sourceID", source}, {QString(), kCarolsReceiver}}));
    }
    QString streaming(const char* operation, const QString& session, const StreamingFixture::Params& params) {
        StreamingFixture::Params all{{"sessionID", session}};
        all.append(params);
        return outcome(ServerFixture::exchange(url("/proxySt"), *StreamingFixture::request(operation, QString(), all)));
    }
    QString receiveAtStreaming(const QString& session, const QString& address) {
        return streaming(StreamingService::kStartReceiverSt, session,
                         {{"sourceID", address}, {"isKeepMessages", "false"}, {"isForceNewTunnel", "true"}});
    }
    QString streamFrom(const QString& session, const QString& source) {
        return streaming(StreamingService::kStartSenderSt, session, {{"sourceID", source}});
    }
    QString registerEntry(const QString& session, const QString& uid, const QString& owner) {
        auto entry = ResourceDescription::create();
        entry->setUid(uid);
        entry->setResName(QStringLiteral("lobby"));
        entry->setResType(QStringLiteral("Sondrel"));
        entry->setOwner(owner);
        return outcome(ServerFixture::call(url("/repository"), session, RepositoryService::kRegister,
                                           {{QString(), DiscoveryUtils::resourceToXmlString(*entry)},
                                            {QString(), QStringLiteral("120")},
                                            {"storeID", "UserStore"}}));
    }

    // anna through the shared login and carol through her own each receive at, relay from, receive
    // voice at and stream from their own addresses; registering, each also registers an entry of
    // her own.
    void expectEachUsesTheirOwnAddresses(bool registering) {
        for (const auto& [who, session, receiverAddress, senderAddress] :
             {std::tuple{"anna", shared_, kAnnasReceiver, kAnnasSender},
              std::tuple{"carol", carol_, kCarolsReceiver, kCarolsSender}}) {
            SCOPED_TRACE(who);
            EXPECT_EQ(receiveAtProxy(session, receiverAddress), kOk);
            EXPECT_EQ(relayFrom(session, senderAddress), kOk);
            EXPECT_EQ(receiveAtStreaming(session, receiverAddress), kOk);
            EXPECT_EQ(streamFrom(session, senderAddress), kOk);
            if (registering) {
                EXPECT_EQ(registerEntry(session, QStringLiteral("room-") + who, receiverAddress), kOk);
            }
        }
    }

    ServerFixture fixture_;
    server::ServerServices::Options options_;
    std::unique_ptr<server::TavmeshServer> server_;
    server::ServerServices services_;
    QString shared_;
    QString carol_;
};

// anna's device (the shared login) used her addresses before the restart; right after it, carol
// is refused each of them, in any spelling, and the shared login each of carol's, who has a login
// of her own. Then anna takes hers back as if nothing had happened.
TEST_F(AddressOwnersTest, APersonsAddressesAreRefusedToEveryOtherLoginAtEveryServletAcrossARestart) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(receiveAtProxy(shared_, kAnnasReceiver), kOk);
    ASSERT_EQ(receiveAtProxy(shared_, kAnnasPush), kOk);
    ASSERT_EQ(relayFrom(shared_, kAnnasSender), kOk);
    ASSERT_EQ(receiveAtStreaming(shared_, kAnnasReceiver), kOk);
    ASSERT_EQ(streamFrom(shared_, kAnnasSender), kOk);
    restart();
    ASSERT_FALSE(HasFatalFailure());

    const QString upperOwner = QStringLiteral("TAVURL://dev-anna:anna@example.org/sondrel/lobby/localReceiver/");
    struct Case {
        const char* what;
        std::function<QString()> attempt;
        QString refusal;
    };
    const Case cases[] = {
        {"carol receives at anna's push address", [&] { return receiveAtProxy(carol_, kAnnasPush); }, kAddressInUse},
        {"carol receives at anna's address", [&] { return receiveAtProxy(carol_, kAnnasReceiver); }, kAddressInUse},
        {"carol relays from anna's address", [&] { return relayFrom(carol_, kAnnasSender); }, kForeignSource},
        {"carol receives anna's voice", [&] { return receiveAtStreaming(carol_, kAnnasReceiver); }, kAddressInUse},
        {"carol downloads anna's voice",
         [&] { return streaming(StreamingService::kGetServiceMessageSt, carol_, {{"receiverID", kAnnasReceiver}}); },
         QString::fromLatin1(StreamingService::kReasonReceiver)},
        {"carol streams as anna", [&] { return streamFrom(carol_, kAnnasSender); }, kForeignSource},
        {"carol registers an entry owned by anna",
         [&] { return registerEntry(carol_, QStringLiteral("room1"), kAnnasReceiver); },
         QString::fromLatin1(RepositoryService::kReasonOwner)},
        {"carol registers an entry owned by anna in capitals",
         [&] { return registerEntry(carol_, QStringLiteral("room2"), upperOwner); },
         QString::fromLatin1(RepositoryService::kReasonOwner)},
        {"the shared login receives at carol's address", [&] { return receiveAtProxy(shared_, kCarolsReceiver); },
         kAddressInUse},
        {"the shared login relays from carol's address", [&] { return relayFrom(shared_, kCarolsSender); },
         kForeignSource},
        {"the shared login receives carol's voice", [&] { return receiveAtStreaming(shared_, kCarolsReceiver); },
         kAddressInUse},
        {"the shared login streams as carol", [&] { return streamFrom(shared_, kCarolsSender); }, kForeignSource},
        {"the shared login registers an entry owned by carol",
         [&] { return registerEntry(shared_, QStringLiteral("room3"), kCarolsReceiver); },
         QString::fromLatin1(RepositoryService::kReasonOwner)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.attempt(), c.refusal);
    }
    EXPECT_EQ(services_.proxy->receivers().receiverCount(), 0);
    EXPECT_EQ(services_.repository->store()->count(QStringLiteral("UserStore")), 0);

    expectEachUsesTheirOwnAddresses(true);
    EXPECT_EQ(receiveAtProxy(shared_, kAnnasPush), kOk);
    EXPECT_EQ(registerEntry(shared_, QStringLiteral("room-anna"), upperOwner), kOk) << "her own, in capitals";
}

// Long past the claims' lifetime, unused, a person's address is still nobody else's.
TEST_F(AddressOwnersTest, APersonsAddressUnusedPastTheClaimsLifetimeIsStillTheirs) {
    server::ServerServices::Options options;
    options.claims.lifetime = 100ms;
    options.proxy.sweepInterval = 20ms;
    start(true, options);
    ASSERT_FALSE(HasFatalFailure());
    const QString connection =
        ServerFixture::call(url("/proxy"), shared_, ProxyService::kOpenConnection,
                            {{"sourceID", kAnnasSender}, {QString(), kCarolsReceiver}})
            .value(1);
    ASSERT_FALSE(connection.isEmpty());
    ASSERT_EQ(outcome(ServerFixture::call(url("/proxy"), shared_, ProxyService::kCloseConnection,
                                          {{"proxyConnectionId", connection}})),
              kOk);
    QThread::msleep(400);
    EXPECT_EQ(relayFrom(carol_, kAnnasSender), kForeignSource);
    EXPECT_EQ(receiveAtProxy(carol_, kAnnasSender), kAddressInUse);
}

// Other users fill the claims table with addresses naming nobody, up to their shares and then up to
// its whole; a person's own room needs no claim and goes on.
TEST_F(AddressOwnersTest, AFullClaimsTableRefusesNoPersonTheAddressesOfTheirOwnRoom) {
    const auto nobodys = [](int n) { return QStringLiteral("tavurl://dev-%1:*/sondrel/lobby/localReceiver/").arg(n); };
    server::ServerServices::Options options;
    options.claims.maxBytesPerUser = server::AddressClaims::claimCost(nobodys(1));
    options.claims.maxBytes = 2 * server::AddressClaims::claimCost(nobodys(1));
    start(true, options);
    ASSERT_FALSE(HasFatalFailure());
    const QString full = QString::fromLatin1(ProxyService::kReasonFull);
    EXPECT_EQ(receiveAtProxy(carol_, nobodys(1)), kOk);
    EXPECT_EQ(receiveAtProxy(carol_, nobodys(2)), full) << "her share";
    EXPECT_EQ(relayFrom(shared_, nobodys(3)), kOk);
    EXPECT_EQ(receiveAtStreaming(shared_, nobodys(4)), QString::fromLatin1(StreamingService::kReasonFull))
        << "the whole table";

    expectEachUsesTheirOwnAddresses(false);
    EXPECT_EQ(receiveAtProxy(shared_, kAnnasPush), kOk);
}

// The broker's sender address is no client's to receive at, relay from or stream from, in any
// spelling a reader could take for it; a subscriber's address always names the subscriber.
TEST_F(AddressOwnersTest, TheBrokersSenderAddressIsNobodysAndASubscriberAddressIsTheSubscribers) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    for (const QString& spelling : {kSender, kSender + QStringLiteral("/"), kSender + QStringLiteral("//")}) {
        SCOPED_TRACE(spelling.toStdString());
        EXPECT_EQ(relayFrom(shared_, spelling), QString::fromLatin1(ProxyService::kReasonReservedSource));
        EXPECT_EQ(streamFrom(shared_, spelling), QString::fromLatin1(StreamingService::kReasonReservedSource));
        EXPECT_EQ(receiveAtProxy(carol_, spelling), QString::fromLatin1(ProxyService::kReasonReservedAddress));
        EXPECT_EQ(receiveAtStreaming(carol_, spelling), QString::fromLatin1(StreamingService::kReasonReservedAddress));
    }

    const auto topic = TavTopic::create(QStringLiteral("lobby"), QStringLiteral("d"));
    const QStringList registered = ServerFixture::call(url("/broker"), carol_, TavTopic::kRegisterTopic,
                                                       {{TavTopic::kTopicKey, BrokerUtils::createStringOfTavTopic(*topic)}});
    ASSERT_EQ(registered.value(0), kOk);
    const QString topicId = registered.value(2);
    const auto subscribe = [&](const QString& device) {
        return outcome(ServerFixture::call(url("/broker"), carol_, TavTopic::kSubscribe,
                                           {{TavTopic::kTopicIdKey, topicId},
                                            {TavTopic::kDeviceIdKey, device},
                                            {TavTopic::kBrokerNameKey, QStringLiteral("b")}}));
    };
    EXPECT_EQ(subscribe(QStringLiteral("dev-anna:anna@example.org/tavBrokerSubscriber/notification/push_b")),
              QString::fromLatin1(server::BrokerService::kReasonAddress));
    EXPECT_EQ(subscribe(QStringLiteral("dev-carol")), kOk);
    EXPECT_EQ(services_.broker->store()->subscriberCount(topicId), 1);
}

// A person given a login of their own while the shared login still receives at their addresses
// takes them over at once, and the shared login has them no more.
TEST_F(AddressOwnersTest, APersonGivenALoginOfTheirOwnTakesTheirAddressesOverAtOnce) {
    start(false);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(receiveAtProxy(shared_, kCarolsReceiver), kOk);
    ASSERT_EQ(receiveAtStreaming(shared_, kCarolsReceiver), kOk);
    ASSERT_EQ(relayFrom(shared_, kCarolsSender), kOk);

    ASSERT_TRUE(TwoUsers::addCertificateUser(fixture_.config()));
    carol_ = TwoUsers::certificateLogin(url("/proxy"));
    ASSERT_FALSE(carol_.isEmpty());
    EXPECT_EQ(receiveAtProxy(carol_, kCarolsReceiver), kOk);
    EXPECT_EQ(receiveAtStreaming(carol_, kCarolsReceiver), kOk);
    EXPECT_EQ(relayFrom(carol_, kCarolsSender), kOk);
    EXPECT_EQ(streamFrom(carol_, kCarolsSender), kOk);
    EXPECT_EQ(receiveAtProxy(shared_, kCarolsReceiver), kAddressInUse);
    EXPECT_EQ(receiveAtStreaming(shared_, kCarolsReceiver), kAddressInUse);
    EXPECT_EQ(relayFrom(shared_, kCarolsSender), kForeignSource);
}

} // namespace
} // namespace tavmesh::test
