// Voice through a streaming proxy that is stopped mid-talk and started again on the same port with
// the same data folder: both the talk and the listening come back by themselves, without the client
// hammering the server while it is away or refusing it.
#include "communication/AdaptationManager.h"
#include "communication/CommStatus.h"
#include "communication/CommunicationManager.h"
#include "communication/ProxyStManager.h"
#include "communication/StartReceiverAction.h"
#include "communication/TavStReceiver.h"
#include "communication/TavStSender.h"
#include "core/Tavmesh.h"
#include "tests/server/StreamingFixture.h"
#include "tests/support/EventLoopWait.h"
#include "tests/support/FakeAdaptation.h"
#include "tests/support/FakeNaming.h"

#include <gtest/gtest.h>
#include <atomic>
#include <mutex>

namespace tavmesh::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const QString kAnnSender = QStringLiteral("tavurl://dev1:ann@example.org/sondrel/room/localSender/");
const QString kAnnReceiver = QStringLiteral("tavurl://dev1:ann@example.org/sondrel/room/localReceiver/");
const QString kBobSender = QStringLiteral("tavurl://dev2:bob@example.org/sondrel/room/localSender/");
const QString kBobReceiver = QStringLiteral("tavurl://dev2:bob@example.org/sondrel/room/localReceiver/");

// A member's listening side as the voice path runs it: every failure queues a new start.
struct Listener : ReceiverListener {
    std::mutex mutex;
    int packets = 0;
    std::function<void()> relaunch;

    bool receiverAcceptConnectionfromTAVURL(const std::shared_ptr<TavReceiver>&, const QString&) override {
        return true;
    }
    bool newStatus(int status, const std::shared_ptr<TavReceiver>&) override {
        std::function<void()> again;
        {
            std::lock_guard lock(mutex);
            if (status != CommStatus::kSuccess) {
                again = relaunch;
            }
        }
        if (again) {
            again();
        }
        return true;
    }
    bool receiverReceivedMessage(const std::shared_ptr<TavReceiver>&, int, const QString&, const QByteArray&) override {
        std::lock_guard lock(mutex);
        ++packets;
        return true;
    }
    int count() {
        std::lock_guard lock(mutex);
        return packets;
    }
};

struct Talker : SenderListener {
    void senderReceivedMessageResponse(const std::shared_ptr<TavSender>&, int, const QString&, const QByteArray&) override {}
};

// The streaming operations the server was asked for.
struct Requests {
    std::atomic<int> startSender{0};
    std::atomic<int> startReceiver{0};
    std::atomic<int> uploads{0};
};

class StreamingRestartTest : public ::testing::Test {
protected:
    void SetUp() override {
        streaming = std::make_unique<StreamingFixture>();
        ASSERT_TRUE(streaming->start());
        countRequests();
        ASSERT_TRUE(streaming->startMiddleware());
        streamingProxy = streaming->url();
        monitor.set(true);
        adaptation = AdaptationManager::create(fakeAdaptationEnvironment(monitor, nullptr));
    }
    void TearDown() override {
        for (const auto& sender : senders) {
            sender->stopSender();
        }
        if (adaptation) {
            adaptation->terminate();
        }
        Tavmesh::stop();
    }

    // Wraps the server's streaming operations with counters.
    void countRequests() {
        server::StreamingService* service = &streaming->service();
        server::OperationServlet& servlet = *streaming->server().streamingProxy();
        Requests* counts = &requests;
        servlet.registerOperation(QString::fromLatin1(server::StreamingService::kStartSenderSt),
                                  [service, counts](const NetworkMessage& request, server::ServletContext& context) {
                                      ++counts->startSender;
                                      return service->startSender(request, context);
                                  });
        servlet.registerOperation(QString::fromLatin1(server::StreamingService::kStartReceiverSt),
                                  [service, counts](const NetworkMessage& request, server::ServletContext& context) {
                                      ++counts->startReceiver;
                                      return service->startReceiver(request, context);
                                  });
        servlet.registerOperation(QString::fromLatin1(server::StreamingService::kSendDataSt),
                                  [service, counts](const NetworkMessage& request, server::ServletContext& context) {
                                      ++counts->uploads;
                                      return service->sendData(request, context);
                                  });
    }

    void listen(const QString& address, const std::shared_ptr<Listener>& listener) {
        std::weak_ptr<Listener> weak = listener;
        listener->relaunch = [this, address, weak] {
            if (auto member = weak.lock()) {
                adaptation->addAction(startAction(address, member));
            }
        };
        adaptation->addAction(startAction(address, listener));
    }
    std::shared_ptr<AdaptationAction> startAction(const QString& address, const std::shared_ptr<Listener>& listener) {
        return std::make_shared<StartReceiverAction>(TAVURL::create(address), streamingProxy, mode, options, listener,
                                                     true);
    }
    std::shared_ptr<TavStSender> talker(const QString& from, const QString& to) {
        auto sender = std::dynamic_pointer_cast<TavStSender>(CommunicationManager::instance()->createStSenderFrom(
            TAVURL::create(from), mode, options, streamingProxy, talkerListener));
        EXPECT_TRUE(sender);
        if (sender) {
            EXPECT_EQ(sender->addDestinations({TAVURL::create(to)}, options), CommStatus::kSuccess);
            senders.append(sender);
        }
        return sender;
    }
    // Both talkers send a packet every 20 ms, as a held talk button does, until done() holds or
    // the time is up; whether it held.
    bool talkUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        const auto end = Clock::now() + timeout;
        while (Clock::now() < end) {
            for (const auto& sender : senders) {
                sender->sendData(QByteArray(172, 'v'));
            }
            if (waitUntil(done, 20ms)) {
                return true;
            }
        }
        return done();
    }
    // The new server keeps the data folder unless given another one.
    void restartServer(std::chrono::milliseconds down, const QString& dataDir = QString()) {
        const quint16 port = streaming->server().httpPort();
        streaming->server().stop();
        talkUntil([] { return false; }, down);
        streaming->config().httpPort = port;
        if (!dataDir.isNull()) {
            streaming->config().dataDir = dataDir;
        }
        ASSERT_TRUE(streaming->start()) << "port " << port << " taken again";
        countRequests();
    }

    std::shared_ptr<FakeNaming> naming = std::make_shared<FakeNaming>();
    NamingInstall namingInstall{naming};
    std::unique_ptr<StreamingFixture> streaming;
    Requests requests;
    QString streamingProxy;
    std::shared_ptr<CommunicationMode> mode = CommunicationMode::create(3);
    std::shared_ptr<CommunicationOptions> options = std::make_shared<CommunicationOptions>();
    std::shared_ptr<Talker> talkerListener = std::make_shared<Talker>();
    FakeMonitor monitor;
    std::shared_ptr<AdaptationManager> adaptation;
    QList<std::shared_ptr<TavStSender>> senders;
};

class StreamingRestartTalkTest : public StreamingRestartTest {
protected:
    void SetUp() override {
        StreamingRestartTest::SetUp();
        listen(kAnnReceiver, ann);
        listen(kBobReceiver, bob);
        ASSERT_TRUE(waitUntil([&] { return streaming->service().relay().openDownloads() == 2; }));
        talker(kAnnSender, kBobReceiver);
        talker(kBobSender, kAnnReceiver);
        ASSERT_TRUE(talkUntil([&] { return ann->count() >= 5 && bob->count() >= 5; }, 5s));
    }
    std::shared_ptr<Listener> ann = std::make_shared<Listener>();
    std::shared_ptr<Listener> bob = std::make_shared<Listener>();
};

TEST_F(StreamingRestartTalkTest, TalkIsHeardAgainInBothDirectionsSoonAfterTheServerReturns) {
    restartServer(1500ms);
    requests.startSender = 0;
    requests.uploads = 0;
    const auto back = Clock::now();
    const int annBefore = ann->count();
    const int bobBefore = bob->count();
    ASSERT_TRUE(talkUntil([&] { return ann->count() > annBefore + 5 && bob->count() > bobBefore + 5; }, 10s))
        << "ann heard " << ann->count() - annBefore << ", bob " << bob->count() - bobBefore << "; "
        << requests.startSender << " stream starts, " << requests.uploads << " uploads, " << requests.startReceiver
        << " receiver starts";
    const auto recovered = Clock::now() - back;
    EXPECT_LT(recovered, 10s);
    RecordProperty("recoveredMs", int(std::chrono::duration_cast<std::chrono::milliseconds>(recovered).count()));
    RecordProperty("streamStarts", requests.startSender.load());
    RecordProperty("uploads", requests.uploads.load());

    // Each talker opened its stream again once or a few times, not once a packet.
    const int seconds = int(std::chrono::duration_cast<std::chrono::seconds>(recovered).count()) + 1;
    EXPECT_LE(requests.startSender.load(), 2 * 4) << "over " << seconds << " s";
    EXPECT_LE(requests.uploads.load(), 2 * 6) << "over " << seconds << " s";
}

// A server that lost its data folder knows none of the old session ids: both sides log in anew.
TEST_F(StreamingRestartTalkTest, SessionIdsTheNewServerRefusesAreReplacedByNewLogins) {
    const QTemporaryDir other;
    ASSERT_TRUE(other.isValid());
    restartServer(300ms, other.filePath(QStringLiteral("data")));
    const int annBefore = ann->count();
    const int bobBefore = bob->count();
    EXPECT_TRUE(talkUntil([&] { return ann->count() > annBefore + 5 && bob->count() > bobBefore + 5; }, 10s))
        << "ann heard " << ann->count() - annBefore << ", bob " << bob->count() - bobBefore << "; "
        << requests.startSender << " stream starts, " << requests.startReceiver << " receiver starts";
    EXPECT_LE(requests.startSender.load(), 2 * 4);
}

} // namespace
} // namespace tavmesh::test
