// Streams from the middleware's own endpoints through tavmesh-server's streaming proxy, receivers
// started and restarted by the adaptation manager.
#include "communication/AdaptationManager.h"
#include "communication/CommStatus.h"
#include "communication/CommunicationManager.h"
#include "communication/ProxyStManager.h"
#include "communication/RestartReceiverAction.h"
#include "communication/StReceiver.h"
#include "communication/StSender.h"
#include "communication/StartReceiverAction.h"
#include "communication/TavStReceiver.h"
#include "communication/TavStSender.h"
#include "core/Tavmesh.h"
#include "platform/net/UrlConnection.h"
#include "tests/server/StreamingFixture.h"
#include "tests/support/EventLoopWait.h"
#include "tests/support/FakeAdaptation.h"
#include "tests/support/FakeNaming.h"

#include <gtest/gtest.h>
#include <mutex>

namespace tavmesh::test {
namespace {

using namespace std::chrono_literals;

const QString kTalker = QStringLiteral("tavurl://dev1:ann@example.org/sondrel/room/localSender/");
const QString kBob = QStringLiteral("tavurl://dev2:bob@example.org/sondrel/room/localReceiver/");
const QString kCy = QStringLiteral("tavurl://dev3:cy@example.org/sondrel/room/localReceiver/");

// A member's listener: what arrives, and the receivers it was given; on a failure it queues a new
// start, as the voice path does.
struct Member : ReceiverListener, std::enable_shared_from_this<Member> {
    std::mutex mutex;
    QList<QPair<int, QByteArray>> packets;
    QStringList senders;
    QList<int> statuses;
    std::shared_ptr<TavReceiver> receiver;
    std::function<void()> relaunch;

    bool receiverAcceptConnectionfromTAVURL(const std::shared_ptr<TavReceiver>&, const QString&) override {
        ADD_FAILURE() << "a streaming receiver asks no acceptance";
        return true;
    }
    bool newStatus(int status, const std::shared_ptr<TavReceiver>& from) override {
        std::function<void()> again;
        {
            std::lock_guard lock(mutex);
            statuses.append(status);
            if (status == CommStatus::kSuccess) {
                receiver = from;
            } else {
                again = relaunch;
            }
        }
        if (again) {
            again();
        }
        return true;
    }
    bool receiverReceivedMessage(const std::shared_ptr<TavReceiver>&, int number, const QString& from,
                                 const QByteArray& data) override {
        std::lock_guard lock(mutex);
        packets.append({number, data});
        senders.append(from);
        return true;
    }
    int count() {
        std::lock_guard lock(mutex);
        return int(packets.size());
    }
    QList<int> numbers() {
        std::lock_guard lock(mutex);
        QList<int> result;
        for (const auto& packet : packets) {
            result.append(packet.first);
        }
        return result;
    }
    QList<int> reported() {
        std::lock_guard lock(mutex);
        return statuses;
    }
    std::shared_ptr<TavReceiver> current() {
        std::lock_guard lock(mutex);
        return receiver;
    }
};

struct Talker : SenderListener {
    void senderReceivedMessageResponse(const std::shared_ptr<TavSender>&, int, const QString&, const QByteArray&) override {}
};

class StreamingEndToEndTest : public ::testing::Test {
protected:
    void startWith(server::StreamingSettings settings) {
        streaming = std::make_unique<StreamingFixture>(settings);
        ASSERT_TRUE(streaming->start());
        ASSERT_TRUE(streaming->startMiddleware());
        streamingProxy = streaming->url();
    }
    void SetUp() override { startWith(server::StreamingSettings()); }
    void TearDown() override {
        if (adaptation) {
            adaptation->terminate();
        }
        Tavmesh::stop();
    }

    static std::shared_ptr<CommunicationManager> manager() { return CommunicationManager::instance(); }
    std::shared_ptr<TavReceiver> receiver(const QString& address, const std::shared_ptr<Member>& member) {
        return manager()->createStReceiverWithTAVURL(TAVURL::create(address), streamingProxy, mode, options, member);
    }
    std::shared_ptr<TavStSender> talker(const QList<QString>& destinations) {
        auto sender = std::dynamic_pointer_cast<TavStSender>(
            manager()->createStSenderFrom(TAVURL::create(kTalker), mode, options, streamingProxy, talkerListener));
        EXPECT_TRUE(sender);
        QList<std::shared_ptr<TAVURL>> urls;
        for (const QString& d : destinations) {
            urls.append(TAVURL::create(d));
        }
        EXPECT_EQ(sender->addDestinations(urls, options), CommStatus::kSuccess);
        return sender;
    }
    static std::shared_ptr<ProxyStManager> pluginOf(const std::shared_ptr<TavStSender>& sender) {
        const auto plugins = sender->connInterfaces();
        return plugins.isEmpty() ? nullptr : std::dynamic_pointer_cast<ProxyStManager>(plugins.first());
    }
    static QByteArray packet(int n) { return QByteArray(172, char(n)); }
    // A manager over a fake monitor and the real run-loop timer.
    void startAdaptation(bool connected) {
        monitor.set(connected);
        adaptation = AdaptationManager::create(fakeAdaptationEnvironment(monitor, nullptr));
    }
    std::shared_ptr<AdaptationAction> startAction(const QString& address, const std::shared_ptr<Member>& member) {
        return std::make_shared<StartReceiverAction>(TAVURL::create(address), streamingProxy, mode, options, member,
                                                     true);
    }

    std::shared_ptr<FakeNaming> naming = std::make_shared<FakeNaming>();
    NamingInstall namingInstall{naming};
    std::unique_ptr<StreamingFixture> streaming;
    QString streamingProxy;
    std::shared_ptr<CommunicationMode> mode = CommunicationMode::create(3);
    std::shared_ptr<CommunicationOptions> options = std::make_shared<CommunicationOptions>();
    std::shared_ptr<Talker> talkerListener = std::make_shared<Talker>();
    FakeMonitor monitor;
    std::shared_ptr<AdaptationManager> adaptation;
};

TEST_F(StreamingEndToEndTest, FramesFromOneSenderReachTwoReceiversInOrder) {
    auto bob = std::make_shared<Member>();
    auto cy = std::make_shared<Member>();
    auto bobReceiver = receiver(kBob, bob);
    auto cyReceiver = receiver(kCy, cy);
    ASSERT_TRUE(bobReceiver && cyReceiver);
    ASSERT_TRUE(waitUntil([&] { return streaming->service().relay().openDownloads() == 2; }));

    auto sender = talker({kBob, kCy});
    QList<int> sent;
    for (int n = 1; n <= 30; ++n) {
        sent.append(sender->sendData(packet(n)));
    }
    ASSERT_TRUE(waitUntil([&] { return bob->count() == 30 && cy->count() == 30; }));
    EXPECT_EQ(bob->numbers(), sent);
    EXPECT_EQ(cy->numbers(), sent);
    EXPECT_EQ(bob->packets.at(4).second, packet(5));
    EXPECT_EQ(cy->senders.first(), kTalker);
    // One stream connection for both destinations.
    EXPECT_EQ(sender->connections().size(), 1);
    sender->stopSender();
    EXPECT_EQ(bobReceiver->stopReceiver(), CommStatus::kSuccess);
    cyReceiver->stopReceiver();
}

// A server whose idle times are short enough to be met within a test.
class StreamingIdleTest : public StreamingEndToEndTest {
protected:
    void SetUp() override { startWith(StreamingFixture::fastSettings()); }
};

TEST_F(StreamingIdleTest, AnUploadThatEndsAndReopensKeepsItsStreamAndARenewedDownloadGoesOn) {
    auto bob = std::make_shared<Member>();
    auto bobReceiver = receiver(kBob, bob);
    ASSERT_TRUE(bobReceiver);
    const auto download = std::dynamic_pointer_cast<ProxyStManager>(
                              bobReceiver->connection()->pluginInterfaces().first())
                              ->proxyReceiver();
    ASSERT_TRUE(download);
    const auto firstPost = download->connection();
    auto sender = talker({kBob});
    ASSERT_GT(sender->sendData(packet(1)), 0);
    ASSERT_TRUE(waitUntil([&] { return bob->count() == 1; }));
    const auto plugin = pluginOf(sender);
    ASSERT_TRUE(plugin);
    const auto firstUpload = plugin->proxySender();
    const qint32 stream = plugin->proxyConnectionId();

    // Silent longer than the server's idle times: it ends the upload, and renews the download,
    // which posts its request again.
    ASSERT_TRUE(waitUntil([&] { return !firstUpload->isSending(); }));
    ASSERT_TRUE(waitUntil([&] { return download->connection() != firstPost; }));
    ASSERT_TRUE(waitUntil([&] { return streaming->service().relay().openDownloads() == 1; }));

    ASSERT_GT(sender->sendData(packet(2)), 0);
    ASSERT_TRUE(waitUntil([&] { return bob->count() == 2; }));
    EXPECT_NE(plugin->proxySender(), firstUpload);
    EXPECT_EQ(plugin->proxyConnectionId(), stream);
    EXPECT_TRUE(download->isReceiving());
    EXPECT_TRUE(bob->reported().isEmpty()) << "a renewal is no failure";
    sender->stopSender();
    bobReceiver->stopReceiver();
}

TEST_F(StreamingEndToEndTest, ADownloadTheServerEndsWronglyRestartsTheReceiverThroughTheRetryThread) {
    startAdaptation(true);
    auto bob = std::make_shared<Member>();
    std::weak_ptr<Member> weakBob = bob;
    bob->relaunch = [this, weakBob] {
        if (auto member = weakBob.lock()) {
            adaptation->addAction(startAction(kBob, member));
        }
    };
    adaptation->addAction(startAction(kBob, bob));
    ASSERT_TRUE(waitUntil([&] { return bob->current() != nullptr; }));
    const auto first = bob->current();
    EXPECT_TRUE(std::dynamic_pointer_cast<TavStReceiver>(first));
    ASSERT_TRUE(waitUntil([&] { return streaming->service().relay().openDownloads() == 1; }));

    // The server ends the download without asking for a new post.
    streaming->service().relay().closeAll();
    ASSERT_TRUE(waitUntil([&] { return bob->reported().size() >= 3; }));
    EXPECT_EQ(bob->reported(), (QList<int>{CommStatus::kSuccess, CommStatus::kStreamEnded, CommStatus::kSuccess}));
    EXPECT_NE(bob->current(), first);
    EXPECT_FALSE(first->isStarted());

    auto sender = talker({kBob});
    ASSERT_TRUE(waitUntil([&] { return streaming->service().relay().openDownloads() == 1; }));
    sender->sendData(packet(7));
    ASSERT_TRUE(waitUntil([&] { return bob->count() == 1; }));
    sender->stopSender();
    bob->current()->stopReceiver();
}

TEST_F(StreamingEndToEndTest, TheNetworkComingUpStartsTheReceiversWaitingForItAfterEachOutage) {
    startAdaptation(false);
    auto bob = std::make_shared<Member>();
    auto cy = std::make_shared<Member>();
    adaptation->addAction(startAction(kBob, bob));
    adaptation->addAction(startAction(kCy, cy));
    // Without an address no pass runs: both wait.
    EXPECT_EQ(adaptation->pendingActions(), 2);
    EXPECT_EQ(streaming->service().relay().openDownloads(), 0);

    monitor.set(true);
    ASSERT_TRUE(waitUntil([&] { return bob->current() && cy->current(); }));
    EXPECT_EQ(adaptation->pendingActions(), 0);
    ASSERT_TRUE(waitUntil([&] { return streaming->service().relay().openDownloads() == 2; }));

    // The network goes away and the downloads with it: the new starts wait for it to come back.
    for (const auto& [member, address] : {std::pair{bob, kBob}, std::pair{cy, kCy}}) {
        std::weak_ptr<Member> weak = member;
        std::lock_guard lock(member->mutex);
        member->relaunch = [this, weak, address = address] {
            if (auto m = weak.lock()) {
                adaptation->addAction(startAction(address, m));
            }
        };
    }
    const auto firstBob = bob->current();
    const auto firstCy = cy->current();
    monitor.set(false);
    streaming->service().relay().closeAll();
    ASSERT_TRUE(waitUntil([&] { return adaptation->pendingActions() == 2; }));
    EXPECT_FALSE(firstBob->isStarted());
    EXPECT_FALSE(firstCy->isStarted());

    monitor.set(true);
    ASSERT_TRUE(waitUntil([&] { return adaptation->pendingActions() == 0; }));
    EXPECT_NE(bob->current(), firstBob);
    EXPECT_NE(cy->current(), firstCy);
    ASSERT_TRUE(waitUntil([&] { return streaming->service().relay().openDownloads() == 2; }));
    bob->current()->stopReceiver();
    cy->current()->stopReceiver();
}

TEST_F(StreamingEndToEndTest, AReceiverThatNamingRefusesEndsTheDownloadItBegan) {
    naming->refuseRegistrations(true);
    auto cy = std::make_shared<Member>();
    EXPECT_FALSE(receiver(kCy, cy));
    EXPECT_FALSE(startAction(kCy, cy)->execute());

    // A download posted after the refused ones, on the same loop, gets through; theirs do not.
    naming->refuseRegistrations(false);
    auto bob = std::make_shared<Member>();
    auto bobReceiver = receiver(kBob, bob);
    ASSERT_TRUE(bobReceiver);
    ASSERT_TRUE(waitUntil([&] { return streaming->service().relay().openDownloads() >= 1; }));
    EXPECT_EQ(streaming->service().relay().receiversInUse(), QStringList{kBob});
    EXPECT_TRUE(cy->reported().isEmpty());
    bobReceiver->stopReceiver();
}

TEST_F(StreamingEndToEndTest, StartAndRestartActionsTellTheListenerOnlyOfAReceiverThatIsUp) {
    const QString proxySetting = Tavmesh::instance()->proxy();
    EXPECT_EQ(StartReceiverAction(TAVURL::create(kBob), mode, options, {}, true).proxyAddress(), streamingProxy);
    EXPECT_EQ(StartReceiverAction(TAVURL::create(kBob), mode, options, {}, false).proxyAddress(), proxySetting);

    auto bob = std::make_shared<Member>();
    ASSERT_TRUE(startAction(kBob, bob)->execute());
    ASSERT_EQ(bob->reported(), QList<int>{CommStatus::kSuccess});
    const auto started = bob->current();
    ASSERT_TRUE(started && started->isStarted());

    // Already running: done at once, and the listener hears of it again.
    RestartReceiverAction again(started);
    EXPECT_TRUE(again.execute());
    EXPECT_EQ(bob->reported(), (QList<int>{CommStatus::kSuccess, CommStatus::kSuccess}));
    EXPECT_EQ(bob->current(), started);

    // Stopped: started anew, with a download of its own.
    started->stopReceiver();
    ASSERT_TRUE(waitUntil([&] { return streaming->service().relay().openDownloads() == 0; }));
    EXPECT_TRUE(RestartReceiverAction(started).execute());
    EXPECT_TRUE(started->isStarted());
    ASSERT_TRUE(waitUntil([&] { return streaming->service().relay().openDownloads() == 1; }));
    EXPECT_EQ(bob->reported().size(), 3);
    started->stopReceiver();

    // Without a server neither kind of action is done, and the listener hears nothing.
    streaming->server().stop();
    auto cy = std::make_shared<Member>();
    EXPECT_FALSE(startAction(kCy, cy)->execute());
    EXPECT_FALSE(RestartReceiverAction(started).execute());
    EXPECT_TRUE(cy->reported().isEmpty());
    EXPECT_EQ(bob->reported().size(), 3);
    EXPECT_FALSE(started->isStarted());
}

} // namespace
} // namespace tavmesh::test
