// Voice through a streaming proxy that may be stopped and started again on the same port: members'
// listening sides started through a retry thread of their own, talkers through the communication
// manager, and the server's streaming operations counted.
#pragma once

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

#include <QTemporaryDir>
#include <QtEndian>
#include <gtest/gtest.h>
#include <atomic>
#include <mutex>

namespace tavmesh::test {

using namespace std::chrono_literals;

inline const QString kAnnSender = QStringLiteral("tavurl://dev1:ann@example.org/sondrel/room/localSender/");
inline const QString kAnnReceiver = QStringLiteral("tavurl://dev1:ann@example.org/sondrel/room/localReceiver/");
inline const QString kBobSender = QStringLiteral("tavurl://dev2:bob@example.org/sondrel/room/localSender/");
inline const QString kBobReceiver = QStringLiteral("tavurl://dev2:bob@example.org/sondrel/room/localReceiver/");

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
    bool receiverReceivedMessage(const std::shared_ptr<TavReceiver>&, int, const QString&,
                                 const QByteArray& data) override {
        std::lock_guard lock(mutex);
        ++packets;
        payloads.append(data);
        return true;
    }
    int count() {
        std::lock_guard lock(mutex);
        return packets;
    }
    QList<QByteArray> received() {
        std::lock_guard lock(mutex);
        return payloads;
    }
    QList<QByteArray> payloads;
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
    using Clock = std::chrono::steady_clock;

    void SetUp() override {
        streaming = std::make_unique<StreamingFixture>();
        configureServer(streaming->config());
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

    // What a suite changes in the server's settings before it starts.
    virtual void configureServer(server::ServerConfig& config) { (void)config; }
    // A packet that says its number, and the numbers of the packets a listener heard since `from`.
    static QByteArray numbered(int n) {
        QByteArray packet(172, 'v');
        qToBigEndian<qint32>(n, packet.data());
        return packet;
    }
    // The talker's `count` numbered packets, one every 20 ms as a held talk button sends them: the
    // numbers said.
    static QList<int> talkNumbered(TavStSender& talker, int count) {
        QList<int> said;
        for (int n = 0; n < count; ++n) {
            talker.sendData(numbered(n));
            said.append(n);
            waitUntil([] { return false; }, 20ms);
        }
        return said;
    }
    static QList<int> heardFrom(Listener& listener, int from) {
        QList<int> numbers;
        const QList<QByteArray> all = listener.received();
        for (int i = from; i < all.size(); ++i) {
            numbers.append(qFromBigEndian<qint32>(all[i].constData()));
        }
        return numbers;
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

} // namespace tavmesh::test
