// The broker between processes through tavmesh-server: a subscriber process gets the events another
// client publishes, pushed through the proxy servlet; after its long poll is lost, the catch-up
// brings what it missed, each event once; its subscribers and times files outlive it.
#include "broker/BrokerManager.h"
#include "broker/BrokerSenderAddress.h"
#include "broker/TavTopic.h"
#include "broker/TavTopicEvent.h"
#include "communication/ProxyConnection.h"
#include "core/Tavmesh.h"
#include "platform/Paths.h"
#include "server/broker/BrokerService.h"
#include "server/ServerConfig.h"
#include "server/ServerServices.h"
#include "server/TavmeshServer.h"
#include "server/proxy/ProxyService.h"
#include "tests/e2e/LoopbackServer.h"
#include "tests/support/FakeBrokerNotifier.h"
#include "tests/support/QtPrinters.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <gtest/gtest.h>

using namespace tavmesh;

namespace {

constexpr auto kLogin = "alice@example.org";
constexpr auto kPassword = "s3cret";
const QString kSender = BrokerSenderAddress::forAccount(QStringLiteral("broker@example.org"));
constexpr auto kSubscribersFile = "Tavmesh/Broker/alice@example.org/Sondrel/TavTopicSubscribers";
constexpr auto kTimesFile = "Tavmesh/Broker/alice@example.org/Sondrel/TavTopicLatestTopicTime";

// The subscriber process, with folders of its own that outlive it.
class Subscriber {
public:
    Subscriber(const QString& proxy, const QString& broker, const QString& support) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TAVMESH_APP_SUPPORT_DIR"), support);
        environment.insert(QStringLiteral("TAVMESH_DOCUMENTS_DIR"), support + QStringLiteral("/documents"));
        process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral(TAVMESH_E2E_BROKER_PEER),
                       {proxy, broker, QString::fromLatin1(kLogin), QString::fromLatin1(kPassword),
                        QStringLiteral("dev-sub"), kSender});
    }
    ~Subscriber() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    // Reads lines until one starts with the prefix, within 30 s; the events read on the way are
    // kept. The line, or "(nothing)".
    QString waitFor(const QString& prefix) {
        for (;;) {
            while (!process_.canReadLine()) {
                if (!process_.waitForReadyRead(30000)) {
                    return QStringLiteral("(nothing)");
                }
            }
            const QString line = QString::fromUtf8(process_.readLine()).trimmed();
            if (line.startsWith(QLatin1String("event "))) {
                events_ << line.section(QLatin1Char(' '), 2);
            }
            if (line.startsWith(prefix)) {
                return line;
            }
        }
    }
    QString ask(const QString& command, const QString& answerPrefix) {
        process_.write((command + QLatin1Char('\n')).toUtf8());
        return waitFor(answerPrefix);
    }
    // Reads lines until every one of these events was delivered, within 30 s for each line.
    bool waitForEvents(const QStringList& names) {
        for (;;) {
            if (std::all_of(names.begin(), names.end(), [this](const QString& n) { return events_.contains(n); })) {
                return true;
            }
            if (waitFor(QStringLiteral("event ")) == QLatin1String("(nothing)")) {
                return false;
            }
        }
    }
    // The names of the events delivered so far, in the order they came.
    QStringList events() const { return events_; }
    // Stops the process; the lines it wrote before it ended are read.
    int exit() {
        process_.write("exit\n");
        process_.closeWriteChannel();
        const bool finished = process_.waitForFinished(30000);
        while (process_.canReadLine()) {
            waitFor(QString());
        }
        return finished ? process_.exitCode() : -1;
    }

private:
    QProcess process_;
    QStringList events_;
};

// tavmesh-server with its services as the program sets them up, the polls of its proxy kept short,
// and this process as the publishing client on another device.
class BrokerEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        config_ = test::loopbackServerConfig(dir_.filePath(QStringLiteral("data")), QString::fromLatin1(kLogin),
                                             QString::fromLatin1(kPassword));
        config_.brokerSenderAddress = kSender;
        server_ = server::TavmeshServer::create(config_);
        ASSERT_TRUE(server_);
        services_ = server::ServerServices::install(*server_, config_, options());
        ASSERT_TRUE(services_.proxy);
        ASSERT_TRUE(server_->start());

        // Where the subscriber's files lie, with the folders it is given.
        platform::Paths::setOverride(platform::Paths::Kind::ApplicationSupport, subscriberFolder());
        subscribersFile_ = platform::Paths::appDataRoot() + QLatin1Char('/') + QLatin1String(kSubscribersFile);
        timesFile_ = platform::Paths::appDataRoot() + QLatin1Char('/') + QLatin1String(kTimesFile);
        platform::Paths::setOverride(platform::Paths::Kind::ApplicationSupport, dir_.filePath("publisher"));
        test::FakeBrokerNotifier::install();
        ASSERT_TRUE(Tavmesh::instance()->startWithLogin(
            QString::fromLatin1(kLogin), QString::fromLatin1(kPassword), QStringLiteral("dev-pub"), proxyUrl(),
            proxyUrl(), brokerUrl(), Tavmesh::kScopeNetRemote, Tavmesh::kScopeNetRemote, nullptr));
        publisher_ = BrokerManager::instanceOf(QStringLiteral("Sondrel"));
        ASSERT_TRUE(publisher_);
    }
    void TearDown() override {
        Tavmesh::stop();
        test::FakeBrokerNotifier::uninstall();
        platform::Paths::setOverride(platform::Paths::Kind::ApplicationSupport, QString());
        server_.reset();
    }

    virtual server::ServerServices::Options options() const {
        server::ServerServices::Options options;
        options.proxy.receivers.pollDuration = std::chrono::milliseconds(500);
        return options;
    }
    QString proxyUrl() const { return QStringLiteral("http://127.0.0.1:%1/proxy").arg(server_->httpPort()); }
    QString brokerUrl() const { return QStringLiteral("http://127.0.0.1:%1/broker").arg(server_->httpPort()); }
    QString subscriberFolder() const { return dir_.filePath(QStringLiteral("subscriber")); }
    std::unique_ptr<Subscriber> subscriber() {
        return std::make_unique<Subscriber>(proxyUrl(), brokerUrl(), subscriberFolder());
    }
    // The subscriber started, with its receiver up, and subscribed to the topic "room".
    QString startAndSubscribe(Subscriber& peer) {
        EXPECT_EQ(peer.waitFor("ready"), "ready");
        EXPECT_EQ(peer.ask("start", "started"), "started");
        EXPECT_EQ(peer.waitFor("status 3"), "status 3");
        return peer.ask("subscribe room", "subscribed ").section(QLatin1Char(' '), 1);
    }
    // The publisher's own object of the topic "room": registering the same name gives that topic.
    std::shared_ptr<TavTopic> room() {
        auto topic = publisher_->createTavTopicWithName(QStringLiteral("room"), QStringLiteral("room"));
        EXPECT_EQ(topic->registerTopic(), 0);
        return topic;
    }
    void publish(const std::shared_ptr<TavTopic>& topic, const QString& name) {
        EXPECT_EQ(topic->publishEvent(publisher_->createTavEventWithName(name, QStringLiteral("d"), "x")), 0);
    }

    QTemporaryDir dir_;
    server::ServerConfig config_;
    std::unique_ptr<server::TavmeshServer> server_;
    server::ServerServices services_;
    std::shared_ptr<BrokerManager> publisher_;
    QString subscribersFile_;
    QString timesFile_;
};

TEST_F(BrokerEndToEnd, APublicationIsPushedToTheSubscriberOfTheTopicOfThatName) {
    auto peer = subscriber();
    const QString id = startAndSubscribe(*peer);
    ASSERT_FALSE(id.isEmpty());
    const auto topic = room();
    EXPECT_EQ(topic->registredID(), id) << "one topic for one name, whoever registers it";
    publish(topic, "hello");
    EXPECT_EQ(peer->waitFor("event "), "event " + id + " hello");
    publish(topic, "again");
    EXPECT_EQ(peer->waitFor("event "), "event " + id + " again");
    EXPECT_EQ(peer->exit(), 0);
    EXPECT_EQ(peer->events(), (QStringList{"hello", "again"}));
}

// A subscriber whose poll is lost and does not come back soon: the proxy forgets its address, and
// with it the pushes for it.
class BrokerEndToEndAway : public BrokerEndToEnd {
protected:
    server::ServerServices::Options options() const override {
        server::ServerServices::Options options = BrokerEndToEnd::options();
        options.proxy.receivers.receiverIdle = std::chrono::milliseconds(2000);
        options.proxy.sweepInterval = std::chrono::milliseconds(100);
        return options;
    }
    bool waitForNoReceiver() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (services_.proxy->receivers().receiverCount() != 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            QThread::msleep(20);
        }
        return true;
    }
};

TEST_F(BrokerEndToEndAway, AfterALostPollTheCatchUpDeliversEachMissedEventOnce) {
    auto peer = subscriber();
    const QString id = startAndSubscribe(*peer);
    const auto topic = room();
    publish(topic, "e0");
    ASSERT_EQ(peer->waitFor("event "), "event " + id + " e0");

    // The next poll ends as for a session the proxy no longer knows; the restart waits.
    ASSERT_EQ(peer->ask("hold", "held"), "held");
    server::PollPlan lost;
    lost.exceptionCode = ProxyConnection::kCodeSessionLost;
    services_.proxy->addPollPlan(lost);
    ASSERT_EQ(peer->waitFor("status 1"), "status 1");
    ASSERT_EQ(peer->waitFor("status 2"), "status 2");
    ASSERT_TRUE(waitForNoReceiver());
    publish(topic, "e1");
    publish(topic, "e2");
    // Their pushes go out after the publications are answered: handed over while nobody polls, so
    // that none is held for the receiver about to come back.
    ASSERT_TRUE(services_.broker->waitForPushes(std::chrono::seconds(10)));
    ASSERT_EQ(peer->ask("release", "released"), "released");
    ASSERT_EQ(peer->waitFor("status 3"), "status 3");
    // Only the catch-up can bring e1 and e2; e3 is pushed and may come before them.
    publish(topic, "e3");
    EXPECT_TRUE(peer->waitForEvents({"e1", "e2", "e3"}));
    EXPECT_EQ(peer->exit(), 0);
    QStringList events = peer->events();
    EXPECT_LT(events.indexOf("e1"), events.indexOf("e2")) << "caught up in date order";
    events.sort();
    EXPECT_EQ(events, (QStringList{"e0", "e1", "e2", "e3"}));
}

TEST_F(BrokerEndToEnd, PushesTheProxyHeldAndTheCatchUpMakeEachEventOnce) {
    auto peer = subscriber();
    const QString id = startAndSubscribe(*peer);
    const auto topic = room();
    ASSERT_EQ(peer->ask("hold", "held"), "held");
    server::PollPlan lost;
    lost.exceptionCode = ProxyConnection::kCodeSessionLost;
    services_.proxy->addPollPlan(lost);
    ASSERT_EQ(peer->waitFor("status 2"), "status 2");
    for (const char* name : {"h1", "h2", "h3"}) {
        publish(topic, name);
    }
    ASSERT_EQ(peer->ask("release", "released"), "released");
    EXPECT_TRUE(peer->waitForEvents({"h1", "h2", "h3"}));
    publish(topic, "after");
    EXPECT_TRUE(peer->waitForEvents({"after"}));
    EXPECT_EQ(peer->exit(), 0);
    QStringList events = peer->events();
    events.sort();
    EXPECT_EQ(events, (QStringList{"after", "h1", "h2", "h3"}));
}

// The server restarted on the same data folder and port: the topic, its events and the subscription
// it kept bring the next publication to the subscriber, which does not subscribe again.
TEST_F(BrokerEndToEnd, AfterARestartOfTheServerTheTopicAndItsSubscriberAreKept) {
    auto peer = subscriber();
    const QString id = startAndSubscribe(*peer);
    ASSERT_FALSE(id.isEmpty());
    const auto topic = room();
    publish(topic, "before");
    ASSERT_EQ(peer->waitFor("event "), "event " + id + " before");

    const quint16 port = server_->httpPort();
    services_ = {};
    server_.reset();
    config_.httpPort = port;
    server_ = server::TavmeshServer::create(config_);
    ASSERT_TRUE(server_);
    services_ = server::ServerServices::install(*server_, config_, options());
    QString error;
    ASSERT_TRUE(server_->start(&error)) << qPrintable(error);
    EXPECT_EQ(services_.broker->store()->subscriberCount(id), 1);
    EXPECT_EQ(room()->registredID(), id) << "the name still answers the same topic";
    publish(topic, "after");
    EXPECT_TRUE(peer->waitForEvents({"after"}));
    EXPECT_EQ(peer->exit(), 0);
    EXPECT_EQ(peer->events(), (QStringList{"before", "after"}));
}

// The subscriber's files after its run: its subscriptions, not read back by the next run, and the
// last-pulled time of the topic, the date of the last event it was pushed.
TEST_F(BrokerEndToEnd, TheSubscribersAndTimesFilesOutliveTheProcess) {
    QString id;
    QString date;
    {
        auto peer = subscriber();
        id = startAndSubscribe(*peer);
        ASSERT_FALSE(id.isEmpty());
        auto event = publisher_->createTavEventWithName(QStringLiteral("last"), QStringLiteral("d"), "x");
        ASSERT_EQ(room()->publishEvent(event), 0);
        date = event->publicationDate();
        ASSERT_EQ(peer->waitFor("event "), "event " + id + " last");
        EXPECT_EQ(peer->exit(), 0);
    }
    const auto read = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
    };
    EXPECT_EQ(read(subscribersFile_), "sub:" + id.toUtf8() + "\n");
    EXPECT_EQ(read(timesFile_), "reg:" + id.toUtf8() + ":" + date.toUtf8() + "\n");

    auto next = subscriber();
    ASSERT_EQ(next->waitFor("ready"), "ready");
    EXPECT_EQ(next->ask("has " + id, "has "), "has no") << "a new run starts with no subscription";
    EXPECT_EQ(next->exit(), 0);
    EXPECT_EQ(read(subscribersFile_), "sub:" + id.toUtf8() + "\n") << "kept as it was";
    EXPECT_EQ(read(timesFile_), "reg:" + id.toUtf8() + ":" + date.toUtf8() + "\n");
}

} // namespace
