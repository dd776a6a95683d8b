// The proxy plug-in against scripted proxies: what it sends for each role, and what it makes of the
// replies.
#include "communication/CommStatus.h"
#include "communication/ProxyConnection.h"
#include "communication/ProxyManager.h"
#include "communication/TavConnection.h"
#include "core/NetworkMessageXml.h"
#include "platform/log/LogSink.h"
#include "tests/support/EventLoopWait.h"
#include "tests/support/FakeAuthentication.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/TestHttpServer.h"

#include <gtest/gtest.h>
#include <atomic>
#include <functional>
#include <mutex>

using namespace tavmesh;
using test::TestHttpServer;

namespace {

const QString kOwn = QStringLiteral("tavurl://t:alice@x.org/app/svc/own");
const QString kBob = QStringLiteral("tavurl://t:bob@x.org/app/svc/p");
const QString kCarol = QStringLiteral("tavurl://t:carol@x.org/app/svc/p");
const QString kDave = QStringLiteral("tavurl://t:dave@x.org/app/svc/p");
constexpr const char* kSession = "SESSION-1";

// One request as the proxy saw it: the operation and "key=value" per parameter ("=value" without key).
struct Seen {
    QString operation;
    QStringList params;
};

// A proxy whose answers come from the test: values of a "MsgTypeResponse", an exception, or no reply
// at all (the connection is dropped). A poll is held open until the server stops.
class ScriptedProxy {
public:
    struct Answer {
        enum class Kind { Values, Exception, Drop } kind = Kind::Values;
        QStringList values;
    };
    using Script = std::function<Answer(const NetworkMessageXml& request)>;

    explicit ScriptedProxy(Script script) : script_(std::move(script)) {
        server_ = TestHttpServer::startHttp([this](TestHttpServer::Exchange& ex) { serve(ex); });
    }
    QString url() const { return server_->url(QStringLiteral("/proxy")); }
    QList<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    QStringList operations() const {
        QStringList names;
        for (const Seen& s : seen()) {
            names << s.operation;
        }
        return names;
    }

private:
    void serve(TestHttpServer::Exchange& ex) {
        NetworkMessageXml request;
        if (!request.decode(QByteArray::fromStdString(ex.readBody()))) {
            ex.respond(400, "");
            return;
        }
        Seen seen{request.msgOperation(), {}};
        const auto keys = request.messageKeyIndex();
        for (qsizetype i = 0; i < keys.size(); ++i) {
            seen.params << keys.at(i).value_or(QString()) + "=" + request.getPayloadWithIndex(i).value_or(QString());
        }
        {
            std::lock_guard lock(mutex_);
            seen_.append(seen);
        }
        if (request.msgOperation() == QLatin1String("GetServiceMessageMux")) {
            ex.beginChunked(200);
            while (ex.pause(std::chrono::milliseconds(100))) {
            }
            return;
        }
        const Answer answer = script_(request);
        if (answer.kind == Answer::Kind::Drop) {
            ex.closeConnection();
            return;
        }
        NetworkMessageXml reply(request.msgID(), request.msgOperation(),
                                answer.kind == Answer::Kind::Exception ? "MsgTypeException" : "MsgTypeResponse", "");
        for (const QString& value : answer.values) {
            reply.addPayload(value);
        }
        ex.respond(200, reply.encode().toStdString());
    }

    Script script_;
    mutable std::mutex mutex_;
    QList<Seen> seen_;
    std::unique_ptr<TestHttpServer> server_;
};

ScriptedProxy::Answer values(const QStringList& list) {
    return {ScriptedProxy::Answer::Kind::Values, list};
}
const ScriptedProxy::Answer kDrop{ScriptedProxy::Answer::Kind::Drop, {}};

// Relay operations answered as a willing proxy does.
ScriptedProxy::Answer willing(const NetworkMessageXml& request) {
    if (request.msgOperation() == QLatin1String("OpenConnection")) {
        return values({"17"});
    }
    if (request.msgOperation() == QLatin1String("StartReceiverMux")) {
        return values({"0", "KEY-1"});
    }
    return values({"0"});
}

class ProxyManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ServletConnection::setRequestTimeout(std::chrono::milliseconds(5000));
        test::FakeAuthentication::install([](const QString&) { return QString::fromLatin1(kSession); });
    }
    void TearDown() override { ProxyConnection::terminateInstance(); }

    static std::shared_ptr<TavConnection> senderConnection() {
        auto connection = std::make_shared<TavConnection>();
        connection->setCommRole(TavConnection::kRoleSending);
        connection->setSourceID(TAVURL::create(kOwn));
        return connection;
    }
    static std::shared_ptr<TavConnection> receiverConnection(const QString& proxy, const QString& own = kOwn) {
        auto connection = std::make_shared<TavConnection>();
        connection->setCommRole(TavConnection::kRoleReceiving);
        connection->setSourceID(TAVURL::create(own));
        auto record = std::make_shared<ResolvInfo>();
        record->setTavurlStr(own);
        record->setProxyAddress(proxy);
        connection->setResolvInfo(record);
        return connection;
    }
    static std::shared_ptr<ResolvInfo> destination(const QString& address, const QString& proxy) {
        auto record = std::make_shared<ResolvInfo>();
        record->setTavurlStr(address);
        record->setProxyAddress(proxy);
        return record;
    }
    static std::shared_ptr<CommunicationOptions> options() { return std::make_shared<CommunicationOptions>(); }
};

TEST_F(ProxyManagerTest, ASenderStartsOnEveryProxyThatAcceptsAndDropsTheRefusedDestinations) {
    ScriptedProxy accepting(willing);
    // Refused with a negative status of its own, which is no success.
    ScriptedProxy refusing([](const NetworkMessageXml&) { return values({"-3"}); });
    auto connection = senderConnection();
    auto plugin = ProxyManager::create();
    EXPECT_EQ(plugin->startSenderForConnection(
                  connection, {destination(kBob, accepting.url()), destination(kCarol, refusing.url())}, options()),
              0);
    EXPECT_TRUE(plugin->isSenderStarted());
    ASSERT_EQ(accepting.seen().size(), 1);
    EXPECT_EQ(accepting.seen()[0].operation, "OpenConnection");
    EXPECT_EQ(accepting.seen()[0].params, QStringList({"sessionID=SESSION-1", "sourceID=" + kOwn, "=" + kBob}));
    EXPECT_TRUE(connection->getDestination(kBob));
    EXPECT_FALSE(connection->getDestination(kCarol)) << "tried again by a later addition";

    // A second addition: "AddReceiver" with the kept id, for the new destinations only, and nothing
    // to a proxy without new ones.
    EXPECT_EQ(plugin->addMulticastReceivers({destination(kBob, accepting.url()), destination(kDave, accepting.url())},
                                            connection, options()),
              0);
    ASSERT_EQ(accepting.seen().size(), 2);
    EXPECT_EQ(accepting.seen()[1].operation, "AddReceiver");
    EXPECT_EQ(accepting.seen()[1].params, QStringList({"sessionID=SESSION-1", "proxyConnectionId=17", "=" + kDave}));
    EXPECT_EQ(refusing.seen().size(), 1);

    EXPECT_EQ(plugin->sendData("<NetworkMessage/>"), 0);
    EXPECT_EQ(refusing.operations(), QStringList({"OpenConnection"})) << "no relay connection, nothing relayed";
    EXPECT_EQ(accepting.seen().last().params,
              QStringList({"sessionID=SESSION-1", "proxyConnectionId=17", "contentMsgStr=<NetworkMessage/>"}));
    EXPECT_EQ(plugin->stopSender(), 0);
    EXPECT_EQ(accepting.seen().last().operation, "CloseConnection");
    EXPECT_EQ(refusing.operations(), QStringList({"OpenConnection"}));
}

TEST_F(ProxyManagerTest, SenderStartsThatNeedNoRequestOrCannotHaveOne) {
    platform::LogCapture capture;
    TavLogger::setDefaultLevel(QStringLiteral("TRACE"));
    ScriptedProxy proxy(willing);
    {
        // Every destination held already: started, without a request.
        auto connection = senderConnection();
        connection->addDestination(destination(kBob, proxy.url()));
        auto plugin = ProxyManager::create();
        EXPECT_EQ(plugin->startSenderForConnection(connection, {destination(kBob, proxy.url())}, options()), 0);
        EXPECT_TRUE(plugin->isSenderStarted());
    }
    {
        // No proxy address: one warning per empty URL, and no start.
        auto plugin = ProxyManager::create();
        EXPECT_EQ(plugin->startSenderForConnection(senderConnection(), {destination(kBob, ""), destination(kCarol, "")},
                                                   options()),
                  CommStatus::kFailure);
        EXPECT_FALSE(plugin->isSenderStarted());
        EXPECT_EQ(capture.lines().filter("invalid proxy url: ").size(), 1);
    }
    EXPECT_TRUE(proxy.seen().isEmpty());
}

TEST_F(ProxyManagerTest, OperationsThePluginDoesNotHaveOrCannotDoYet) {
    platform::LogCapture capture;
    TavLogger::setDefaultLevel(QStringLiteral("TRACE"));
    ScriptedProxy proxy(willing);
    auto plugin = ProxyManager::create();
    EXPECT_EQ(plugin->sendData("x"), CommStatus::kFailure);
    EXPECT_FALSE(capture.contains("Send data response"));
    EXPECT_EQ(plugin->stopReceiver(), 0);
    EXPECT_EQ(plugin->terminate(), CommStatus::kFailure) << "it tries stopSender";
    EXPECT_EQ(plugin->startReceiverForConnection(nullptr, options(), nullptr), CommStatus::kBadArgument);
    EXPECT_EQ(plugin->addMulticastReceivers({}, nullptr, options()), CommStatus::kBadArgument);
    for (int started = 0; started < 2; ++started) {
        EXPECT_TRUE(plugin->sendSyncRequest("x").isNull());
        EXPECT_EQ(plugin->sendSyncResponse("x", 1), CommStatus::kFailure);
        EXPECT_EQ(plugin->addUnicastReceiver(destination(kBob, proxy.url()), senderConnection(), options()),
                  CommStatus::kFailure);
        EXPECT_EQ(plugin->addUnicastReceivers({destination(kBob, proxy.url())}, senderConnection(), options()),
                  CommStatus::kFailure);
        EXPECT_FALSE(plugin->isDuplex());
        EXPECT_FALSE(plugin->isBlocking());
        EXPECT_TRUE(plugin->isMulticast());
        EXPECT_EQ(plugin->startSenderForConnection(senderConnection(), {destination(kBob, proxy.url())}, options()),
                  started ? CommStatus::kFailure : 0);
    }
    EXPECT_EQ(plugin->stopReceiver(), CommStatus::kFailure);
    EXPECT_TRUE(capture.contains("Proxy is a sender manager"));
}

TEST_F(ProxyManagerTest, StoppingASenderTakesTheLowestStatusOfItsProxies) {
    ScriptedProxy closing(willing);
    ScriptedProxy silent([](const NetworkMessageXml& request) {
        return request.msgOperation() == QLatin1String("CloseConnection") ? kDrop : willing(request);
    });
    auto plugin = ProxyManager::create();
    ASSERT_EQ(plugin->startSenderForConnection(
                  senderConnection(), {destination(kBob, closing.url()), destination(kCarol, silent.url())}, options()),
              0);
    EXPECT_EQ(plugin->stopSender(), CommStatus::kNoStopAnswer);
    EXPECT_EQ(closing.operations(), QStringList({"OpenConnection", "CloseConnection"}));
    EXPECT_EQ(plugin->stopSender(), CommStatus::kFailure) << "no longer started";
}

class Endpoint : public MessageCallback {
public:
    bool receivedMessage(const std::shared_ptr<MessageCallbackData>&) override { return true; }
};

TEST_F(ProxyManagerTest, AReceiverStartsWithItsOptionsAndStopsUnderTheSessionAsConnectionId) {
    ScriptedProxy proxy(willing);
    auto endpoint = std::make_shared<Endpoint>();
    auto plugin = ProxyManager::create();
    EXPECT_EQ(plugin->startReceiverForConnection(receiverConnection(proxy.url()), options(), endpoint), 0);
    EXPECT_TRUE(plugin->isReceiverStarted());
    ASSERT_TRUE(test::waitUntil([&] { return proxy.operations().contains("GetServiceMessageMux"); }));
    const QList<Seen> seen = proxy.seen();
    EXPECT_EQ(seen[0].params, QStringList({"sessionID=SESSION-1", "sourceID=" + kOwn, "isAuthenticated=false",
                                           "isKeepMessages=true", "isForceNewTunnel=true"}));
    EXPECT_EQ(seen[1].params, QStringList({"sessionID=SESSION-1", "proxyRecvKey=KEY-1"}));
    EXPECT_EQ(ProxyConnection::instance(proxy.url())->receiverCount(), 1);

    EXPECT_EQ(plugin->terminate(), 0);
    EXPECT_EQ(proxy.seen().last().operation, "StopReceiverMux");
    EXPECT_EQ(proxy.seen().last().params,
              QStringList({"proxyConnectionId=SESSION-1", "sourceID=" + kOwn, "proxyRecvKey=KEY-1"}));
    EXPECT_EQ(ProxyConnection::instance(proxy.url())->receiverCount(), 0);
}

TEST_F(ProxyManagerTest, AReceiverThatIsRefusedOrCannotRegisterIsNotStarted) {
    const struct {
        const char* what;
        QStringList reply;
        int status;
        bool stopSent;
    } cases[] = {
        {"a status of the proxy's own", {"3", "KEY-1"}, 3, false},
        {"no status", {"busy"}, CommStatus::kFailure, false},
        {"accepted without a key: the registration fails", {"0"}, CommStatus::kFailure, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedProxy proxy([&](const NetworkMessageXml& request) {
            return request.msgOperation() == QLatin1String("StartReceiverMux") ? values(c.reply) : values({"0"});
        });
        auto endpoint = std::make_shared<Endpoint>();
        auto plugin = ProxyManager::create();
        EXPECT_EQ(plugin->startReceiverForConnection(receiverConnection(proxy.url()), options(), endpoint), c.status);
        EXPECT_FALSE(plugin->isReceiverStarted());
        EXPECT_EQ(proxy.operations().contains("StopReceiverMux"), c.stopSent);
        EXPECT_FALSE(proxy.operations().contains("GetServiceMessageMux"));
        EXPECT_EQ(ProxyConnection::instance(proxy.url())->receiverCount(), 0);
    }
}

TEST_F(ProxyManagerTest, AReceiverWhoseRegistrationWithThePollFailsIsUndoneAtTheProxy) {
    // The second start gets another receiver key than the poll already carries.
    std::atomic<int> starts{0};
    ScriptedProxy proxy([&](const NetworkMessageXml& request) {
        if (request.msgOperation() == QLatin1String("StartReceiverMux")) {
            return values({"0", ++starts == 1 ? "KEY-1" : "KEY-2"});
        }
        return values({"0"});
    });
    auto endpoint = std::make_shared<Endpoint>();
    auto first = ProxyManager::create();
    ASSERT_EQ(first->startReceiverForConnection(receiverConnection(proxy.url()), options(), endpoint), 0);
    ASSERT_TRUE(test::waitUntil([&] { return proxy.operations().contains("GetServiceMessageMux"); }));
    auto second = ProxyManager::create();
    EXPECT_EQ(second->startReceiverForConnection(receiverConnection(proxy.url(), kBob), options(), endpoint),
              CommStatus::kFailure);
    EXPECT_FALSE(second->isReceiverStarted());
    EXPECT_EQ(proxy.seen().last().operation, "StopReceiverMux");
    EXPECT_EQ(proxy.seen().last().params,
              QStringList({"proxyConnectionId=SESSION-1", "sourceID=" + kBob, "proxyRecvKey=KEY-2"}));
    const auto connection = ProxyConnection::instance(proxy.url());
    EXPECT_EQ(connection->receiverCount(), 1) << "the first receiver stays on its poll";
    EXPECT_EQ(connection->proxyRecvKey(), "KEY-1");
    EXPECT_EQ(proxy.operations().count("GetServiceMessageMux"), 1);
    EXPECT_EQ(first->stopReceiver(), 0);
}

TEST_F(ProxyManagerTest, AReceiverWhosePollCannotStartIsNotStarted) {
    // The plug-in's own login works; the poll's, asked for apart, does not.
    std::atomic<int> asked{0};
    test::FakeAuthentication::install(
        [&](const QString&) { return ++asked == 2 ? QString() : QString::fromLatin1(kSession); });
    ScriptedProxy proxy(willing);
    auto plugin = ProxyManager::create();
    EXPECT_EQ(plugin->startReceiverForConnection(receiverConnection(proxy.url()), options(),
                                                 std::make_shared<Endpoint>()),
              CommStatus::kFailure);
    EXPECT_FALSE(plugin->isReceiverStarted());
    EXPECT_EQ(proxy.operations(), QStringList({"StartReceiverMux", "StopReceiverMux"}));
    const auto connection = ProxyConnection::instance(proxy.url());
    EXPECT_EQ(connection->receiverCount(), 0);
    EXPECT_TRUE(connection->proxyRecvKey().isEmpty()) << "a retry may bring another key";
    // The retry, with the poll's login back, starts.
    EXPECT_EQ(plugin->startReceiverForConnection(receiverConnection(proxy.url()), options(),
                                                 std::make_shared<Endpoint>()),
              0);
    ASSERT_TRUE(test::waitUntil([&] { return proxy.operations().contains("GetServiceMessageMux"); }));
}

} // namespace
