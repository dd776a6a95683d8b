// Receivers on the proxy transport started and restarted by the adaptation manager, against
// tavmesh-server's proxy servlet, with a fake network monitor.
#include "communication/AdaptationManager.h"
#include "communication/CommStatus.h"
#include "communication/CommunicationManager.h"
#include "communication/RestartReceiverAction.h"
#include "communication/StartReceiverAction.h"
#include "communication/TavReceiver.h"
#include "communication/TavSender.h"
#include "communication/TavStReceiver.h"
#include "core/Tavmesh.h"
#include "tests/communication/EndpointFixture.h"
#include "tests/server/ProxyServerFixture.h"
#include "tests/support/FakeAdaptation.h"

namespace tavmesh::test {
namespace {

// Records what it hears; on a failure it queues a restart of that receiver, as the broker's notifier
// does when it resumes.
struct RetryingListener : RecordingReceiverListener {
    std::shared_ptr<AdaptationManager> adaptation;
    QList<std::shared_ptr<TavReceiver>> receivers;

    bool newStatus(int status, const std::shared_ptr<TavReceiver>& receiver) override {
        std::shared_ptr<AdaptationManager> retry;
        {
            std::lock_guard lock(mutex);
            statuses.append(status);
            if (status == CommStatus::kSuccess) {
                receivers.append(receiver);
            } else {
                retry = adaptation;
            }
        }
        if (retry) {
            retry->addAction(std::make_shared<RestartReceiverAction>(receiver));
        }
        return true;
    }
    QList<int> heard() {
        std::lock_guard lock(mutex);
        return statuses;
    }
    std::shared_ptr<TavReceiver> last() {
        std::lock_guard lock(mutex);
        return receivers.isEmpty() ? nullptr : receivers.last();
    }
};

class ProxyRetryTest : public ProxyServerFixture {
protected:
    void SetUp() override {
        startServer();
        ASSERT_TRUE(Tavmesh::instance()->startWithLogin(QString::fromLatin1(ServerFixture::kLogin),
                                                        QString::fromLatin1(ServerFixture::kPassword),
                                                        QStringLiteral("dev"), url(), QStringLiteral("https://r"),
                                                        QString(), 2, 2, mode(3)));
        monitor.set(true);
        adaptation = AdaptationManager::create(fakeAdaptationEnvironment(monitor, nullptr));
        listener->adaptation = adaptation;
    }
    void TearDown() override {
        {
            std::lock_guard lock(listener->mutex);
            listener->adaptation.reset();
        }
        adaptation->terminate();
        Tavmesh::stop();
        ProxyServerFixture::TearDown();
    }
    std::shared_ptr<TavSender> sender() {
        return CommunicationManager::instance()->createSenderFrom(test::url(kAlice), test::url(kBob), mode(3), options,
                                                                   std::make_shared<RecordingSenderListener>());
    }

    std::shared_ptr<FakeNaming> naming = std::make_shared<FakeNaming>();
    NamingInstall namingInstall{naming};
    std::shared_ptr<CommunicationOptions> options = std::make_shared<CommunicationOptions>();
    std::shared_ptr<RetryingListener> listener = std::make_shared<RetryingListener>();
    FakeMonitor monitor;
    std::shared_ptr<AdaptationManager> adaptation;
};

TEST_F(ProxyRetryTest, APlainStartActionGivesAProxyReceiverAtTheProxySetting) {
    auto action = std::make_shared<StartReceiverAction>(test::url(kBob), mode(3), options, listener, false);
    EXPECT_EQ(action->proxyAddress(), url());
    adaptation->addAction(action);
    ASSERT_TRUE(waitUntil([&] { return listener->last() != nullptr; }));
    EXPECT_EQ(adaptation->pendingActions(), 0);
    const auto bob = listener->last();
    EXPECT_FALSE(std::dynamic_pointer_cast<TavStReceiver>(bob)) << "a plain action makes a plain receiver";
    EXPECT_TRUE(bob->isStarted());
    ASSERT_TRUE(waitForOpenPolls(1));

    auto alice = sender();
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->sendData("hello"), 1);
    ASSERT_TRUE(waitUntil([&] { return listener->count() == 1; }));
    alice->stopSender();
    bob->stopReceiver();
}

// The server goes away with the network; the restart the listener queued waits for the network, and
// the network coming back (with the server) starts the very same receiver again.
TEST_F(ProxyRetryTest, AReceiverLostWithTheNetworkIsRestartedWhenItComesBack) {
    adaptation->addAction(std::make_shared<StartReceiverAction>(test::url(kBob), mode(3), options, listener, false));
    ASSERT_TRUE(waitUntil([&] { return listener->last() != nullptr; }));
    const auto bob = listener->last();
    ASSERT_TRUE(waitForOpenPolls(1));

    const quint16 port = server_->httpPort();
    monitor.set(false);
    stopServer();
    ASSERT_TRUE(waitUntil([&] { return listener->heard().size() == 2; }));
    EXPECT_EQ(listener->heard().last(), CommStatus::kStreamEnded);
    ASSERT_TRUE(waitUntil([&] { return adaptation->pendingActions() == 1; }));
    EXPECT_FALSE(bob->isStarted());

    startServer({}, port);
    monitor.set(true);
    ASSERT_TRUE(waitUntil([&] { return listener->heard().size() == 3; }));
    EXPECT_EQ(listener->heard(), (QList<int>{CommStatus::kSuccess, CommStatus::kStreamEnded, CommStatus::kSuccess}));
    EXPECT_EQ(listener->last(), bob);
    EXPECT_TRUE(bob->isStarted());
    EXPECT_EQ(adaptation->pendingActions(), 0);

    auto alice = sender();
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->sendData("after"), 1);
    ASSERT_TRUE(waitUntil([&] { return listener->count() == 1; }));
    alice->stopSender();
    bob->stopReceiver();
}

} // namespace
} // namespace tavmesh::test
