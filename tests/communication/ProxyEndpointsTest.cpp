// Senders and receivers on the proxy transport against tavmesh-server's proxy servlet, logged in for
// real, with a naming service of the test's own.
#include "communication/CommStatus.h"
#include "communication/CommunicationManager.h"
#include "communication/ProxyConnection.h"
#include "communication/TavReceiver.h"
#include "communication/TavSender.h"
#include "core/Tavmesh.h"
#include "tests/communication/EndpointFixture.h"
#include "tests/server/ProxyServerFixture.h"

namespace tavmesh::test {
namespace {

using std::chrono::milliseconds;

class ProxyEndpointsTest : public ProxyServerFixture {
protected:
    // Short polls: every test also goes through polls that follow one another.
    void SetUp() override { startServer(shortPolls()); }
    static server::ProxyServiceOptions shortPolls() {
        server::ProxyServiceOptions options;
        options.receivers.pollDuration = milliseconds(300);
        return options;
    }
    void startMiddleware() {
        ASSERT_TRUE(Tavmesh::instance()->startWithLogin(QString::fromLatin1(ServerFixture::kLogin),
                                                        QString::fromLatin1(ServerFixture::kPassword),
                                                        QStringLiteral("dev"), url(), QStringLiteral("https://r"),
                                                        QString(), 2, 2, mode(3)));
    }
    void TearDown() override {
        Tavmesh::stop();
        ProxyServerFixture::TearDown();
    }
    std::shared_ptr<TavReceiver> receiver(const QString& address) {
        return CommunicationManager::instance()->createReceiverWithTAVURL(test::url(address), mode(3), options_,
                                                                          receiverListener_);
    }
    std::shared_ptr<TavSender> sender(const QString& from, const QString& to) {
        return CommunicationManager::instance()->createSenderFrom(test::url(from), test::url(to), mode(3), options_,
                                                                   senderListener_);
    }
    QStringList deliveredPayloads() {
        std::lock_guard lock(receiverListener_->mutex);
        QStringList payloads;
        for (const Delivery& delivery : receiverListener_->deliveries) {
            payloads << QString::fromUtf8(delivery.data);
        }
        payloads.sort();
        return payloads;
    }
    QList<int> statuses() {
        std::lock_guard lock(receiverListener_->mutex);
        return receiverListener_->statuses;
    }

    std::shared_ptr<FakeNaming> naming_ = std::make_shared<FakeNaming>();
    NamingInstall namingInstall_{naming_};
    std::shared_ptr<CommunicationOptions> options_ = std::make_shared<CommunicationOptions>();
    std::shared_ptr<RecordingReceiverListener> receiverListener_ = std::make_shared<RecordingReceiverListener>();
    std::shared_ptr<RecordingSenderListener> senderListener_ = std::make_shared<RecordingSenderListener>();
};

TEST_F(ProxyEndpointsTest, MessagesAndRequestsTravelThroughTheProxyOnOnePoll) {
    startMiddleware();
    auto bob = receiver(kBob);
    ASSERT_TRUE(bob);
    auto alice = sender(kAlice, kBob);
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->sendData("one"), 1);
    EXPECT_EQ(alice->sendData("two"), 2);
    ASSERT_TRUE(waitUntil([&] { return receiverListener_->count() == 2; }));
    EXPECT_EQ(deliveredPayloads(), QStringList({"one", "two"}));

    // The reply comes back to alice's reply receiver, which shares the process's one poll.
    EXPECT_EQ(alice->sendRequestResponseData("ping"), QByteArray("answer"));
    EXPECT_EQ(alice->sendRequestData("hello"), 4);
    ASSERT_TRUE(waitUntil([&] { return senderListener_->count() == 1; }));
    EXPECT_EQ(senderListener_->replies[0].number, 4);
    EXPECT_EQ(senderListener_->replies[0].from, kBob);
    EXPECT_EQ(service_->receivers().openPollCount(), 1);
    EXPECT_EQ(service_->receivers().receiverCount(), 2);

    EXPECT_EQ(alice->stopSender(), 0);
    EXPECT_EQ(bob->stopReceiver(), 0);
    EXPECT_TRUE(waitUntil([&] { return service_->receivers().receiverCount() == 0; }));
}

TEST_F(ProxyEndpointsTest, AReceiverWhosePollFailedStartsAgainAndGetsWhatCameMeanwhile) {
    startMiddleware();
    auto bob = receiver(kBob);
    ASSERT_TRUE(bob);
    ASSERT_TRUE(waitForOpenPolls(1));
    server::PollPlan plan;
    plan.end = server::PollPlan::End::WithoutExceptionFrame;
    plan.duration = milliseconds(0);
    service_->addPollPlan(plan);
    // The next poll takes the plan and ends without its exception frame.
    auto alice = sender(kAlice, kBob);
    ASSERT_TRUE(alice);
    ASSERT_TRUE(waitUntil([&] { return !statuses().isEmpty(); }));
    EXPECT_EQ(statuses(), QList<int>({CommStatus::kStreamEnded}));
    EXPECT_FALSE(bob->isStarted());
    EXPECT_EQ(alice->sendData("meanwhile"), 1);
    EXPECT_EQ(bob->startReceiver(), 0);
    ASSERT_TRUE(waitUntil([&] { return receiverListener_->count() == 1; }));
    EXPECT_EQ(deliveredPayloads(), QStringList({"meanwhile"}));
}

TEST_F(ProxyEndpointsTest, TheServerRestartingUnderALivePollStopsTheReceiverUntilItStartsAgain) {
    startMiddleware();
    auto bob = receiver(kBob);
    ASSERT_TRUE(bob);
    ASSERT_TRUE(waitForOpenPolls(1));
    const quint16 port = server_->httpPort();
    stopServer();
    ASSERT_TRUE(waitUntil([&] { return !statuses().isEmpty(); }));
    EXPECT_EQ(statuses(), QList<int>({CommStatus::kStreamEnded}));
    startServer(shortPolls(), port);
    // Session ids outlive the restart; the receiver key does not.
    EXPECT_EQ(bob->startReceiver(), 0);
    auto alice = sender(kAlice, kBob);
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->sendData("after"), 1);
    ASSERT_TRUE(waitUntil([&] { return receiverListener_->count() == 1; }));
}

} // namespace
} // namespace tavmesh::test
