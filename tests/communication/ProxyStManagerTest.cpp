#include "communication/ProxyStManager.h"

#include "communication/CommStatus.h"
#include "communication/CommunicationManager.h"
#include "communication/StReceiver.h"
#include "communication/StSender.h"
#include "communication/TavConnection.h"
#include "communication/TavStSender.h"
#include "core/NetworkMessageBin.h"
#include "core/Tavmesh.h"
#include "tests/support/EventLoopWait.h"
#include "tests/support/FakeNaming.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/TestHttpServer.h"

#include <QtEndian>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>

namespace tavmesh::test {
namespace {

using namespace std::chrono_literals;

const QString kSource = QStringLiteral("tavurl://dev1:ann@example.org/sondrel/room/localSender/");
const QString kBob = QStringLiteral("tavurl://dev2:bob@example.org/sondrel/room/localReceiver/");
const QString kCy = QStringLiteral("tavurl://dev3:cy@example.org/sondrel/room/localReceiver/");

struct Seen {
    QString operation;
    QString id;
    QString senderId;
    QList<QPair<QString, QString>> params;
};

// A streaming proxy that answers as the script says and records every request, in the order they
// came; an upload's body is kept as it arrives.
class FakeStreamingProxy {
public:
    FakeStreamingProxy() {
        server_ = TestHttpServer::startHttp([this](TestHttpServer::Exchange& ex) { serve(ex); });
    }
    ~FakeStreamingProxy() {
        stopping_ = true;
        server_->stop();
    }
    QString proxyUrl() const { return server_->url(QStringLiteral("/proxy")); }
    QString streamingUrl() const { return proxyUrl() + QStringLiteral("St"); }

    std::atomic<bool> stopping_{false};
    std::mutex mutex;
    QList<Seen> seen;
    QByteArray upload;
    QString startReceiverAnswer = QStringLiteral("0");
    bool startReceiverException = false;
    QString refusedDestination; // "AddReceiverSt" for it is answered with an exception

    QList<Seen> requests() {
        std::lock_guard lock(mutex);
        return seen;
    }
    QStringList operations() {
        QStringList names;
        for (const Seen& s : requests()) {
            names.append(s.operation);
        }
        return names;
    }
    QByteArray uploaded() {
        std::lock_guard lock(mutex);
        return upload;
    }

private:
    std::unique_ptr<TestHttpServer> server_;

    void serve(TestHttpServer::Exchange& ex) {
        std::string body;
        const bool streamed = ex.header("Transfer-Encoding") == "chunked";
        if (streamed) {
            // The upload: its head message, then length-framed messages, as they come.
            while (auto piece = ex.readSome()) {
                std::lock_guard lock(mutex);
                upload += QByteArray::fromStdString(*piece);
                if (seen.isEmpty() || seen.last().operation != QLatin1String("SendDataSt")) {
                    record(upload);
                }
            }
            ex.respond(200, "");
            return;
        }
        body = ex.readBody();
        std::shared_ptr<NetworkMessageBin> request;
        {
            std::lock_guard lock(mutex);
            request = record(QByteArray::fromStdString(body));
        }
        if (!request) {
            ex.respond(400, "");
            return;
        }
        const QString operation = request->msgOperation();
        if (operation == QLatin1String("GetServiceMessageSt")) {
            ex.beginChunked(200);
            while (!stopping_ && ex.pause(20ms)) {
            }
            return;
        }
        NetworkMessageBin reply;
        reply.setMsgID(request->msgID());
        reply.setMsgOperation(operation);
        reply.setMsgType(QLatin1String(kMsgTypeResponse));
        QString value = QStringLiteral("0");
        if (operation == QLatin1String("StartSessionLogin")) {
            value = QStringLiteral("the-session");
        } else if (operation == QLatin1String("StartSenderSt")) {
            value = QStringLiteral("7");
        } else if (operation == QLatin1String("StartReceiverSt")) {
            std::lock_guard lock(mutex);
            value = startReceiverAnswer;
            if (startReceiverException) {
                reply.setMsgType(QLatin1String(kMsgTypeException));
            }
        } else if (operation == QLatin1String("AddReceiverSt")) {
            std::lock_guard lock(mutex);
            if (!refusedDestination.isEmpty() && seen.last().params.contains({"destinationId", refusedDestination})) {
                reply.setMsgType(QLatin1String(kMsgTypeException));
                value = QStringLiteral("refused");
            }
        }
        reply.addPayload(value);
        ex.respond(200, reply.encode().toStdString());
    }

    // Under the mutex.
    std::shared_ptr<NetworkMessageBin> record(const QByteArray& bytes) {
        const auto message = NetworkMessageBin::create(bytes);
        if (!message) {
            return nullptr;
        }
        Seen s{message->msgOperation(), message->msgID(), message->senderId(), {}};
        const auto keys = message->messageKeyIndex();
        for (qsizetype i = 0; i < message->getParameterCount(); ++i) {
            s.params.append({keys.value(i).value_or(QString()), message->getPayloadWithIndex(i).value_or(QString())});
        }
        seen.append(s);
        return message;
    }
};

class ProxyStManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Tavmesh::instance()->startWithLogin(QStringLiteral("ann"), QStringLiteral("pw"),
                                                        QStringLiteral("dev"), proxy.proxyUrl(),
                                                        QStringLiteral("http://127.0.0.1:1/r"), QString(), 2, 2,
                                                        CommunicationMode::create(3)));
    }
    void TearDown() override { Tavmesh::stop(); }

    std::shared_ptr<TavConnection> connection(const QString& source) {
        auto conn = std::make_shared<TavConnection>();
        conn->setSourceID(TAVURL::create(source));
        conn->setPreferredCommMode(CommunicationMode::create(3));
        auto record = FakeNaming::record(source, {QStringLiteral("10.0.0.7")}, 0, proxy.streamingUrl());
        conn->setResolvInfo(record);
        return conn;
    }
    std::shared_ptr<ResolvInfo> destination(const QString& address) {
        return FakeNaming::record(address, {}, 0, proxy.streamingUrl());
    }

    FakeStreamingProxy proxy;
    std::shared_ptr<CommunicationOptions> options = std::make_shared<CommunicationOptions>();
};

TEST_F(ProxyStManagerTest, ASenderOpensTheStreamThenEachSendIsOneFramedMessageOnOneUpload) {
    auto plugin = std::make_shared<ProxyStManager>();
    EXPECT_EQ(plugin->sendData("too early"), CommStatus::kFailure);
    const auto conn = connection(kSource);
    const QList<std::shared_ptr<ResolvInfo>> destinations{destination(kBob), destination(kCy)};
    ASSERT_EQ(plugin->startSenderForConnection(conn, destinations, options), CommStatus::kSuccess);
    EXPECT_EQ(plugin->proxyConnectionId(), 7);
    EXPECT_EQ(plugin->startReceiverForConnection(conn, options, plugin), CommStatus::kFailure) << "a sender already";
    EXPECT_EQ(plugin->addMulticastReceivers(destinations, conn, options), CommStatus::kSuccess);

    ASSERT_EQ(plugin->sendData("first"), CommStatus::kSuccess);
    ASSERT_EQ(plugin->sendData("second"), CommStatus::kSuccess);
    QByteArray frames;
    for (const QByteArray& message : {QByteArray("first"), QByteArray("second")}) {
        QByteArray length(4, '\0');
        qToBigEndian<quint32>(quint32(message.size()), length.data());
        frames += length + message;
    }
    ASSERT_TRUE(waitUntil([&] { return proxy.uploaded().endsWith(frames); }));

    const QList<Seen> seen = proxy.requests();
    QStringList operations;
    QStringList ids;
    for (const Seen& s : seen) {
        operations.append(s.operation);
        ids.append(s.id);
    }
    // The login comes first and is the channel's own; every request of the plug-in counts on.
    ASSERT_EQ(operations, (QStringList{"StartSessionLogin", "StartSenderSt", "AddReceiverSt", "AddReceiverSt", "SendDataSt"}));
    EXPECT_EQ(ids.mid(1), (QStringList{"REQID_0", "REQID_1", "REQID_2", "REQID_3"}));
    EXPECT_EQ(seen[1].senderId, QString(""));
    EXPECT_EQ(seen[1].params, (QList<QPair<QString, QString>>{{"sessionID", "the-session"}, {"sourceID", kSource}}));
    EXPECT_EQ(seen[3].params, (QList<QPair<QString, QString>>{{"sessionID", "the-session"},
                                                              {"proxyConnectionId", "7"},
                                                              {"sourceID", kSource},
                                                              {"destinationId", kCy}}));
    EXPECT_EQ(seen[4].params,
              (QList<QPair<QString, QString>>{{"sessionID", "the-session"}, {"proxyConnectionId", "7"}}));
    // The head goes first, without a length; only one upload was opened.
    const QByteArray upload = proxy.uploaded();
    EXPECT_EQ(upload.indexOf(frames), upload.size() - frames.size());
    EXPECT_EQ(NetworkMessageBin::create(upload.left(upload.size() - frames.size()))->msgOperation(),
              QLatin1String("SendDataSt"));

    EXPECT_EQ(plugin->terminate(), CommStatus::kSuccess);
    EXPECT_EQ(plugin->terminate(), CommStatus::kSuccess);
    EXPECT_FALSE(plugin->isSenderStarted());
    EXPECT_EQ(plugin->sendData("after"), CommStatus::kFailure);
}

TEST_F(ProxyStManagerTest, OnlyAReceiverStartAnswered0GetsADownload) {
    struct Case {
        QString answer;
        bool exception;
        int status;
    };
    for (const Case& c : {Case{"0", false, 0}, Case{"1", false, 1}, Case{"started", false, CommStatus::kFailure},
                          Case{"0", true, CommStatus::kFailure}}) {
        {
            std::lock_guard lock(proxy.mutex);
            proxy.startReceiverAnswer = c.answer;
            proxy.startReceiverException = c.exception;
            proxy.seen.clear();
        }
        auto plugin = std::make_shared<ProxyStManager>();
        EXPECT_EQ(plugin->startReceiverForConnection(connection(kBob), options, nullptr), CommStatus::kBadArgument);
        auto callback = std::make_shared<ProxyStManager>(); // any MessageCallback
        EXPECT_EQ(plugin->startReceiverForConnection(connection(kBob), options, callback), c.status) << qPrintable(c.answer);
        const bool downloads = c.status == CommStatus::kSuccess;
        EXPECT_EQ(plugin->proxyReceiver() != nullptr, downloads) << qPrintable(c.answer);
        if (downloads) {
            ASSERT_TRUE(waitUntil([&] { return proxy.operations().contains("GetServiceMessageSt"); }));
            const Seen get = proxy.requests().last();
            EXPECT_EQ(get.id, QStringLiteral("REQID_1"));
            EXPECT_EQ(get.params, (QList<QPair<QString, QString>>{{"sessionID", "the-session"}, {"receiverID", kBob}}));
            const Seen start = proxy.requests().at(proxy.requests().size() - 2);
            EXPECT_EQ(start.params.mid(2), (QList<QPair<QString, QString>>{{"isAuthenticated", "false"},
                                                                          {"isKeepMessages", "true"},
                                                                          {"isForceNewTunnel", "true"}}));
        } else {
            EXPECT_FALSE(proxy.operations().contains("GetServiceMessageSt")) << qPrintable(c.answer);
        }
        plugin->terminate();
    }
}

TEST_F(ProxyStManagerTest, TheStreamingSenderHandlesEachDestinationOnItsOwn) {
    auto naming = std::make_shared<FakeNaming>();
    NamingInstall install(naming);
    naming->registerMappingLoopWithTAVURL(TAVURL::create(kBob), QStringList{}, 0, QStringLiteral("elsewhere"));
    naming->registerMappingLoopWithTAVURL(TAVURL::create(kCy), QStringList{}, 0, QStringLiteral("elsewhere"));
    const auto manager = CommunicationManager::instance();
    auto make = [&](int digits) {
        return std::dynamic_pointer_cast<TavStSender>(manager->createStSenderFrom(
            TAVURL::create(kSource), CommunicationMode::create(digits), options, proxy.streamingUrl(), {}));
    };
    auto sender = make(3);
    ASSERT_TRUE(sender);
    EXPECT_EQ(sender->addDestinations({}, options), CommStatus::kSuccess);
    EXPECT_TRUE(proxy.requests().isEmpty());

    const auto nobody = TAVURL::create(QStringLiteral("tavurl://dev9:no@example.org/sondrel/room/localReceiver/"));
    EXPECT_EQ(sender->addDestinations({TAVURL::create(kBob), nobody, TAVURL::create(kCy)}, options),
              CommStatus::kUnresolved);
    // The first opened the stream at the forced proxy address, the last extended it.
    EXPECT_EQ(proxy.operations(), (QStringList{"StartSessionLogin", "StartSenderSt", "AddReceiverSt", "AddReceiverSt"}));
    EXPECT_EQ(sender->connections().size(), 1);
    EXPECT_EQ(std::dynamic_pointer_cast<ProxyStManager>(sender->connInterfaces().first())->proxyUrl(),
              proxy.streamingUrl());

    // A destination the proxy refuses is reported, whether it opens the stream or extends it; the
    // stream stays open for the others.
    auto refusing = make(3);
    {
        std::lock_guard lock(proxy.mutex);
        proxy.refusedDestination = kBob;
    }
    EXPECT_EQ(refusing->addDestinations({TAVURL::create(kBob)}, options), CommStatus::kFailure);
    EXPECT_EQ(refusing->connections().size(), 1);
    EXPECT_EQ(refusing->addDestinations({TAVURL::create(kCy)}, options), CommStatus::kSuccess);
    EXPECT_EQ(refusing->addDestinations({TAVURL::create(kCy), TAVURL::create(kBob)}, options),
              CommStatus::kFailure);
    EXPECT_EQ(refusing->connections().size(), 1);
    refusing->stopSender();

    auto socketOnly = make(1);
    EXPECT_EQ(socketOnly->addDestinations({TAVURL::create(kBob)}, options), CommStatus::kFailure);
    EXPECT_TRUE(socketOnly->connections().isEmpty());
    sender->stopSender();
}

} // namespace
} // namespace tavmesh::test
