#include "exchange/ExchangeManager.h"

#include "communication/CommunicationManager.h"
#include "communication/TavReceiver.h"
#include "core/Tavmesh.h"
#include "exchange/ExchangeReceiver.h"
#include "exchange/ExchangeSender.h"
#include "tests/exchange/ExchangeFixture.h"
#include "tests/exchange/ExchangeListeners.h"
#include "tests/support/FakeAuthentication.h"
#include "tests/support/FakeNaming.h"
#include "tests/support/QtPrinters.h"

#include <QLocale>
#include <QRegularExpression>

using namespace tavmesh;

namespace {

struct StubDiscovery : DiscoveryManagerBase {
    void setDefaultDiscoveryScope(int) override {}
    void setRemoteRepositoryURL(const QString&) override {}
};
struct StubCommunication : CommunicationManagerBase {};

const QString kInbox = QStringLiteral("tavurl://phone-b:bob@x.org/tavmesh/exchange/inbox");

// The facade started for the socket transport alone, with a naming service of the test's own; the
// endpoints of both sides live in this process.
class ExchangeManagerTest : public test::ExchangeFixture {
protected:
    void SetUp() override {
        test::ExchangeFixture::SetUp();
        showLogsOf({"ExchangeManager"});
        ASSERT_TRUE(QDir().mkpath(docs_ + QStringLiteral("/inbox")));
    }
    void TearDown() override {
        Tavmesh::stop();
        test::ExchangeFixture::TearDown();
    }
    std::shared_ptr<ExchangeManager> start(const QString& login = QStringLiteral("alice@x.org")) {
        EXPECT_TRUE(
            Tavmesh::instance()->startWithLogin(login, QStringLiteral("pw"), QStringLiteral("phone-a"),
                                                QStringLiteral("https://proxy.invalid/proxy"),
                                                QStringLiteral("https://repository.invalid/repository"),
                                                QString(), 2, 2, CommunicationMode::create(1)));
        return ExchangeManager::fromFacade();
    }

    std::shared_ptr<test::FakeNaming> naming_ = std::make_shared<test::FakeNaming>();
    test::NamingInstall namingInstall_{naming_};
};

} // namespace

TEST_F(ExchangeManagerTest, DefaultsAndCopiedMode) {
    auto manager = ExchangeManager::instance();
    EXPECT_EQ(ExchangeManager::instance(), manager);
    EXPECT_EQ(manager->commMode()->mode(), 31);
    EXPECT_TRUE(manager->proxyAddress().isNull());
    EXPECT_FALSE(manager->responseReceiver());

    auto mode = CommunicationMode::create(3);
    manager->setCommMode(mode);
    mode->setMode(1);
    EXPECT_EQ(manager->commMode()->mode(), 3);
}

// The facade configures the real manager: the four values arrive before anyone can obtain it.
TEST_F(ExchangeManagerTest, MadeAndConfiguredThroughTheFacade) {
    ServiceRegistry<DiscoveryHooks>::install({[] { return std::make_shared<StubDiscovery>(); }, {}});
    ServiceRegistry<CommunicationHooks>::install({[] { return std::make_shared<StubCommunication>(); }, {}});
    ServiceRegistry<AuthenticationHooks>::install(
        {[] { return std::make_shared<test::FakeAuthentication>(nullptr); }, {}});
    auto facade = Tavmesh::instance();
    ASSERT_TRUE(
        facade->startWithLogin(QStringLiteral("u@x.org"), QStringLiteral("pw"), QStringLiteral("dev"),
                               QStringLiteral("https://p"), QStringLiteral("https://r"), QString(), 2, 2,
                               std::make_shared<CommunicationMode>(QStringLiteral("COMM_MODE_PROXY"))));

    auto manager = ExchangeManager::fromFacade();
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager, ExchangeManager::instance());
    EXPECT_EQ(manager->proxyAddress(), QStringLiteral("https://p"));
    EXPECT_EQ(manager->commMode()->mode(), 3);
    EXPECT_NE(manager->commMode(), facade->exCommMode());
    EXPECT_EQ(manager->userID(), QStringLiteral("u@x.org"));
    EXPECT_EQ(manager->deviceID(), QStringLiteral("dev"));
}

// A whole file through the socket transport: the receiver's socket served by this (main) thread, the
// transfer sent from a thread of its own.
TEST_F(ExchangeManagerTest, AFileTravelsOverTheSocketTransport) {
    auto manager = start();
    ASSERT_TRUE(manager);
    auto receiverListener = std::make_shared<test::RecordingExchangeReceiver>();
    auto receiver =
        manager->newExchangeReceiverAt(TAVURL::create(kInbox), QStringLiteral("inbox"), receiverListener);
    ASSERT_TRUE(receiver);
    ASSERT_TRUE(receiver->receiverID());

    QByteArray file(250001, '\0');
    for (qsizetype i = 0; i < file.size(); ++i) {
        file[i] = char(i % 239);
    }
    put(docs_ + QStringLiteral("/f.bin"), file);
    auto senderListener = std::make_shared<test::RecordingExchangeSender>();
    auto sender = manager->newExchangeSenderTo(TAVURL::create(kInbox), senderListener);
    ASSERT_TRUE(sender);
    ASSERT_TRUE(sender->senderID());
    EXPECT_TRUE(capture_.contains(QStringLiteral("EXCHANGE SENDER CONNECTION")));
    ASSERT_TRUE(test::sendOnThread(*sender, QStringLiteral("f.bin")));
    EXPECT_EQ(senderListener->log.events(),
              (QStringList{QStringLiteral("accepted"), QStringLiteral("sent 0"), QStringLiteral("sent 1"),
                           QStringLiteral("sent 2"), QStringLiteral("completed")}));
    EXPECT_EQ(get(docs_ + QStringLiteral("/inbox/f.bin")), file);
    ASSERT_TRUE(test::waitUntil([&] { return receiverListener->log.contains(QStringLiteral("completed")); }));
    // The receiving side saw the sender's own address.
    EXPECT_EQ(receiverListener->offered->sender()->description(), manager->responseReceiver()->description());

    EXPECT_TRUE(sender->terminateSender());
    EXPECT_TRUE(receiver->terminateReceiver());
    EXPECT_FALSE(CommunicationManager::instance()->getTavReceiverFromSourceID(TAVURL::create(kInbox)));
}

// One own address per process run, its time written with "." whatever the locale.
TEST_F(ExchangeManagerTest, SendersShareOneOwnAddress) {
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    auto manager = start();
    ASSERT_TRUE(manager->newExchangeReceiverAt(TAVURL::create(kInbox), QStringLiteral("inbox"), nullptr));
    auto first = manager->newExchangeSenderTo(TAVURL::create(kInbox), nullptr);
    auto second = manager->newExchangeSenderTo(TAVURL::create(kInbox), nullptr);
    QLocale::setDefault(QLocale::c());
    ASSERT_TRUE(first && second);
    const auto own = manager->responseReceiver();
    ASSERT_TRUE(own);
    EXPECT_EQ(first->currentSession()->sender()->description(), own->description());
    EXPECT_EQ(second->currentSession()->sender()->description(), own->description());
    EXPECT_EQ(own->termid(), QStringLiteral("phone-a"));
    EXPECT_EQ(own->userid(), QStringLiteral("alice@x.org"));
    EXPECT_EQ(own->appid(), QStringLiteral("tavmesh"));
    EXPECT_EQ(own->service(), QStringLiteral("exchange"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^responseReceiver_\\d{10,}\\.\\d{6}$"))
                    .match(own->path())
                    .hasMatch())
        << own->path().toStdString();
}

TEST_F(ExchangeManagerTest, SidesThatCannotBeMadeSaySo) {
    auto manager = start();
    // Nobody serves the destination.
    EXPECT_FALSE(manager->newExchangeSenderTo(TAVURL::create(kInbox), nullptr));
    EXPECT_TRUE(capture_.contains(QStringLiteral("Error connecting to %1").arg(kInbox)));

    EXPECT_FALSE(manager->newExchangeReceiverAt(TAVURL::create(kInbox), QStringLiteral("missing"), nullptr));
    EXPECT_TRUE(capture_.contains(QStringLiteral("Error creating ExchangeReceiver object")));
    ASSERT_TRUE(manager->newExchangeReceiverAt(TAVURL::create(kInbox), QStringLiteral("inbox"), nullptr));
    // The address is served already.
    EXPECT_FALSE(manager->newExchangeReceiverAt(TAVURL::create(kInbox), QStringLiteral("inbox"), nullptr));
    EXPECT_TRUE(capture_.contains(QStringLiteral("Error opening receiver %1").arg(kInbox)));

    // A manager the facade did not configure.
    ExchangeManager bare;
    EXPECT_FALSE(bare.newExchangeReceiverAt(TAVURL::create(kInbox), QStringLiteral("inbox"), nullptr));
    EXPECT_TRUE(capture_.contains(QStringLiteral("Proxy address is not set")));
    bare.setProxyAddress(QStringLiteral("https://proxy.invalid/proxy"));
    bare.setUserID(QStringLiteral("alice@x.org"));
    EXPECT_FALSE(bare.newExchangeSenderTo(TAVURL::create(kInbox), nullptr));
    EXPECT_TRUE(capture_.contains(QStringLiteral("The proxy address, userID and deviceID cannot be null")));
    EXPECT_TRUE(capture_.contains(QStringLiteral("Could not start a receiver for exchange responses")));
}
