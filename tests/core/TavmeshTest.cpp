#include "core/Tavmesh.h"

#include "core/FacadeService.h"
#include "core/FileManager.h"
#include "core/TavLogger.h"
#include "platform/Paths.h"
#include "platform/log/LogSink.h"
#include "platform/net/ConnectivityProbe.h"

#include <QFile>
#include <QHash>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace tavmesh;
using tavmesh::platform::LogCapture;
using tavmesh::platform::Paths;

namespace {

// Every call the facade makes on a service, in order.
class CallLog {
public:
    void add(const QString& call) {
        std::lock_guard lock(mutex_);
        calls_.append(call);
    }
    QStringList take() {
        std::lock_guard lock(mutex_);
        return std::exchange(calls_, {});
    }

private:
    std::mutex mutex_;
    QStringList calls_;
};

CallLog& calls() {
    static CallLog log;
    return log;
}

struct FakeDiscovery : DiscoveryManagerBase {
    void setDefaultDiscoveryScope(int scope) override {
        calls().add(QStringLiteral("discovery.scope %1").arg(scope));
    }
    void setRemoteRepositoryURL(const QString& url) override {
        calls().add(QStringLiteral("discovery.url ") + url);
    }
};
struct FakeNaming : NamingManagerBase {
    void setNamingScope(int scope) override { calls().add(QStringLiteral("naming.scope %1").arg(scope)); }
};
struct FakeAuthentication : AuthenticationManagerBase {
    void setUserLogin(const QString& login) override { calls().add(QStringLiteral("auth.login ") + login); }
    void setUserPassword(const QString& password) override {
        calls().add(QStringLiteral("auth.password ") + password);
    }
    QString userLogin() const override { return {}; }
    QString getSessionIDForService(const QString&) override { return {}; }
    QString getSessionIDForService(const QString&, const std::shared_ptr<NetworkMessage>&) override {
        return {};
    }
};
struct FakeExchange : ExchangeManagerBase {
    void setProxyAddress(const QString& proxy) override {
        calls().add(QStringLiteral("exchange.proxy ") + proxy);
        if (whileConfiguring) {
            whileConfiguring();
        }
    }
    void setCommMode(const std::shared_ptr<CommunicationMode>& mode) override {
        calls().add(QStringLiteral("exchange.mode %1").arg(mode->mode()));
    }
    void setUserID(const QString& user) override { calls().add(QStringLiteral("exchange.user ") + user); }
    void setDeviceID(const QString& device) override {
        calls().add(QStringLiteral("exchange.device ") + device);
        std::lock_guard lock(mutex);
        deviceID = device;
    }
    QString configuredDevice() {
        std::lock_guard lock(mutex);
        return deviceID;
    }
    // Runs inside the configuration, between its first and its last value.
    std::function<void()> whileConfiguring;
    std::mutex mutex;
    QString deviceID;
};
struct FakeCommunication : CommunicationManagerBase {};
struct FakeBroker : BrokerManagerBase {};
struct FakeAdaptation : AdaptationManagerBase {};
struct FakePartnership : PartnershipManagerBase {};
struct FakePim : PimManagerBase {};
struct FakeSecurity : SecurityManagerBase {};
struct FakeNetInfo : NetInfoManagerBase {};

// Hooks that hand out one fake per service, as the real singletons do, and note every call.
template <class Hooks, class Fake>
Hooks fakeHooks(const std::shared_ptr<Fake>& fake, const QString& name, bool terminates) {
    Hooks hooks;
    hooks.instance = [fake, name] {
        calls().add(name + QStringLiteral(".instance"));
        return fake;
    };
    if (terminates) {
        hooks.terminateInstance = [name] { calls().add(name + QStringLiteral(".terminate")); };
    }
    return hooks;
}

const QString kLogin = QStringLiteral("user@example.org");
const QString kPassword = QStringLiteral("s3cret");
const QString kDevice = QStringLiteral("device-1");
const QString kProxy = QStringLiteral("https://127.0.0.1:8443/tavmesh/proxy");
const QString kRepository = QStringLiteral("https://127.0.0.1:8443/tavmesh/repository");
const QString kBroker = QStringLiteral("https://127.0.0.1:8443/tavmesh/broker");

QString error(const char* function, const char* message) {
    return QStringLiteral("ERROR %1 %2").arg(QLatin1String(function), QLatin1String(message));
}

class TavmeshTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(program_.isValid());
        ASSERT_TRUE(resources_.isValid());
        Paths::setOverride(Paths::Kind::Program, program_.path());
        Paths::setOverride(Paths::Kind::Resources, resources_.path());
        saved_ = {
            ServiceRegistry<DiscoveryHooks>::install(
                fakeHooks<DiscoveryHooks>(discovery_, "discovery", true)),
            ServiceRegistry<NamingHooks>::install(fakeHooks<NamingHooks>(naming_, "naming", true)),
            ServiceRegistry<CommunicationHooks>::install(
                fakeHooks<CommunicationHooks>(communication_, "communication", true)),
            ServiceRegistry<AuthenticationHooks>::install(
                fakeHooks<AuthenticationHooks>(authentication_, "auth", false)),
            ServiceRegistry<ExchangeHooks>::install(fakeHooks<ExchangeHooks>(exchange_, "exchange", false)),
            ServiceRegistry<AdaptationHooks>::install(
                fakeHooks<AdaptationHooks>(std::make_shared<FakeAdaptation>(), "adaptation", true)),
            ServiceRegistry<PartnershipHooks>::install(
                fakeHooks<PartnershipHooks>(std::make_shared<FakePartnership>(), "partnership", false)),
            ServiceRegistry<PimHooks>::install(
                fakeHooks<PimHooks>(std::make_shared<FakePim>(), "pim", false)),
            ServiceRegistry<SecurityHooks>::install(
                fakeHooks<SecurityHooks>(std::make_shared<FakeSecurity>(), "security", false)),
            ServiceRegistry<NetInfoHooks>::install(
                fakeHooks<NetInfoHooks>(std::make_shared<FakeNetInfo>(), "netinfo", true)),
            ServiceRegistry<BrokerHooks>::install(brokerHooks())};
        calls().take();
        TavLogger::getLogFor(QStringLiteral("Tavmesh")); // its "Init log" line comes before the capture
        capture_.clear();
    }

    void TearDown() override {
        Tavmesh::stop();
        std::apply(
            [](auto&... hooks) { (ServiceRegistry<std::decay_t<decltype(hooks)>>::install(hooks), ...); },
            saved_);
        Paths::setOverride(Paths::Kind::Program, QString());
        Paths::setOverride(Paths::Kind::Resources, QString());
    }

    BrokerHooks brokerHooks() {
        BrokerHooks hooks;
        hooks.instance = [this](const QString& name) -> std::shared_ptr<BrokerManagerBase> {
            calls().add(QStringLiteral("broker.instanceOf ") + name);
            if (!brokerAvailable_) {
                return nullptr;
            }
            auto& manager = brokers_[name];
            if (!manager) {
                manager = std::make_shared<FakeBroker>();
            }
            return manager;
        };
        hooks.terminateInstance = [] { calls().add(QStringLiteral("broker.terminate")); };
        return hooks;
    }

    std::shared_ptr<Tavmesh> started(const QString& broker = kBroker,
                                     std::shared_ptr<CommunicationMode> mode = CommunicationMode::create(3)) {
        auto facade = Tavmesh::instance();
        EXPECT_TRUE(
            facade->startWithLogin(kLogin, kPassword, kDevice, kProxy, kRepository, broker, 2, 4, mode));
        calls().take();
        capture_.clear();
        return facade;
    }

    static void writeFile(const QString& path, const QByteArray& bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    static QByteArray plist(const QList<std::pair<const char*, const char*>>& entries) {
        QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>";
        for (const auto& [key, value] : entries) {
            xml += QByteArray("<key>") + key + "</key><string>" + value + "</string>";
        }
        return xml + "</dict></plist>";
    }

    QTemporaryDir program_;
    QTemporaryDir resources_;
    std::shared_ptr<FakeDiscovery> discovery_ = std::make_shared<FakeDiscovery>();
    std::shared_ptr<FakeNaming> naming_ = std::make_shared<FakeNaming>();
    std::shared_ptr<FakeCommunication> communication_ = std::make_shared<FakeCommunication>();
    std::shared_ptr<FakeAuthentication> authentication_ = std::make_shared<FakeAuthentication>();
    std::shared_ptr<FakeExchange> exchange_ = std::make_shared<FakeExchange>();
    QHash<QString, std::shared_ptr<FakeBroker>> brokers_;
    bool brokerAvailable_ = true;
    std::tuple<DiscoveryHooks, NamingHooks, CommunicationHooks, AuthenticationHooks, ExchangeHooks,
               AdaptationHooks, PartnershipHooks, PimHooks, SecurityHooks, NetInfoHooks, BrokerHooks>
        saved_;
    LogCapture capture_;
};

} // namespace

TEST_F(TavmeshTest, StartedOnlyBetweenASuccessfulStartAndStop) {
    EXPECT_FALSE(Tavmesh::isStarted());
    auto facade = Tavmesh::instance();
    EXPECT_EQ(Tavmesh::instance(), facade);
    EXPECT_FALSE(Tavmesh::isStarted());
    EXPECT_EQ(facade->log()->currentLevel(), TavLogger::kLevelError);

    Tavmesh::stop(); // not started: nothing happens
    EXPECT_EQ(Tavmesh::instance(), facade);
    EXPECT_TRUE(calls().take().isEmpty());

    started();
    EXPECT_TRUE(Tavmesh::isStarted());
    Tavmesh::stop();
    EXPECT_FALSE(Tavmesh::isStarted());
    auto fresh = Tavmesh::instance();
    EXPECT_NE(fresh, facade);
    EXPECT_TRUE(fresh->login().isNull());
    EXPECT_TRUE(fresh->proxy().isNull());
    EXPECT_FALSE(fresh->exCommMode());
    EXPECT_EQ(fresh->discoveryScope(), 0);
}

TEST_F(TavmeshTest, FullStartNeedsLoginPasswordDeviceProxyAndRepository) {
    auto facade = Tavmesh::instance();
    const QString none;
    struct Case {
        QString login, password, device, proxy, repository;
    };
    const Case missing[] = {{none, kPassword, kDevice, kProxy, kRepository},
                            {kLogin, none, kDevice, kProxy, kRepository},
                            {kLogin, kPassword, none, kProxy, kRepository},
                            {kLogin, kPassword, kDevice, none, kRepository},
                            {kLogin, kPassword, kDevice, kProxy, none}};
    for (const Case& c : missing) {
        EXPECT_FALSE(facade->startWithLogin(c.login, c.password, c.device, c.proxy, c.repository, kBroker, 1,
                                            1, CommunicationMode::create(3)));
        EXPECT_FALSE(Tavmesh::isStarted());
        EXPECT_TRUE(facade->login().isNull());
    }
    EXPECT_TRUE(calls().take().isEmpty());

    // Broker and mode may be absent; empty texts are present. Only the security manager is made.
    EXPECT_TRUE(facade->startWithLogin(kLogin, QString::fromLatin1(""), kDevice, kProxy, kRepository,
                                       QString(), 2, 4, nullptr));
    EXPECT_TRUE(Tavmesh::isStarted());
    EXPECT_EQ(calls().take(), QStringList{QStringLiteral("security.instance")});
    EXPECT_EQ(facade->login(), kLogin);
    EXPECT_EQ(facade->deviceID(), kDevice);
    EXPECT_EQ(facade->proxy(), kProxy);
    EXPECT_EQ(facade->repository(), kRepository);
    EXPECT_TRUE(facade->broker().isNull());
    EXPECT_FALSE(facade->exCommMode());
    EXPECT_EQ(facade->discoveryScope(), 2);
    EXPECT_EQ(facade->namingScope(), 4);
    EXPECT_TRUE(capture_.lines().isEmpty());
}

TEST_F(TavmeshTest, ScopeNames) {
    const std::pair<const char*, int> cases[] = {
        {"SDP_SCOPE_NET_LOCAL", 1},
        {"SDP_SCOPE_NET_REMOTE", 2},
        {"SDP_SCOPE_NET", 3},
        {"SDP_SCOPE_LOCAL", 4},
        {"SDP_SCOPE_ALL", 7},
        {"sdp_scope_all", 3},
        {"", 3},
    };
    auto facade = Tavmesh::instance();
    for (const auto& [name, bits] : cases) {
        EXPECT_EQ(facade->resolveScope(QString::fromLatin1(name)), bits) << name;
    }
    EXPECT_EQ(facade->resolveScope(QString()), 3);
}

TEST_F(TavmeshTest, MissingPropertyFileFailsSilentlyAndLeavesTheLogLevel) {
    EXPECT_FALSE(Tavmesh::instance()->startWithLogin(kLogin, kPassword, kDevice));
    EXPECT_FALSE(Tavmesh::isStarted());
    EXPECT_TRUE(capture_.lines().isEmpty());
    EXPECT_EQ(TavLogger::getLogFor(QStringLiteral("AfterMissingFile"))->currentLevel(), TavLogger::kLevelOff);
}

TEST_F(TavmeshTest, PropertyFileGivesTheSettings) {
    writeFile(resources_.path() + QStringLiteral("/tavmesh.plist"),
              plist({{"Debug", "DEBUG"},
                     {"EXCommMode", "COMM_MODE_SOCKET_PROXY"},
                     {"ProxyURL", "https://p"},
                     {"RepositoryURL", "https://r"},
                     {"BrokerURL", "https://b"},
                     {"DiscoScope", "SDP_SCOPE_ALL"},
                     {"NamingScope", "SDP_SCOPE_LOCAL"},
                     {"ProbeURL", "http://probe.example/up"},
                     {"brokerSenderAddress", "tavurl://Server:b@example.org/tavBroker/notification/push"}}));
    auto facade = Tavmesh::instance();
    ASSERT_TRUE(facade->startWithLogin(kLogin, kPassword, kDevice));
    EXPECT_EQ(platform::ConnectivityProbe::address(), QStringLiteral("http://probe.example/up"));
    EXPECT_EQ(facade->proxy(), QStringLiteral("https://p"));
    EXPECT_EQ(facade->repository(), QStringLiteral("https://r"));
    EXPECT_EQ(facade->broker(), QStringLiteral("https://b"));
    EXPECT_EQ(facade->brokerSenderAddress(), QStringLiteral("tavurl://Server:b@example.org/tavBroker/notification/push"));
    ASSERT_TRUE(facade->exCommMode());
    EXPECT_EQ(facade->exCommMode()->mode(), 31);
    EXPECT_EQ(facade->discoveryScope(), 7);
    EXPECT_EQ(facade->namingScope(), 4);
    EXPECT_EQ(TavLogger::getLogFor(QStringLiteral("MadeLater"))->currentLevel(), TavLogger::kLevelDebug);
    EXPECT_EQ(facade->log()->currentLevel(), TavLogger::kLevelError);
}

TEST_F(TavmeshTest, FileBesideTheProgramWinsAndAbsentKeysStayAbsent) {
    writeFile(resources_.path() + QStringLiteral("/other.plist"),
              plist({{"ProxyURL", "https://res"}, {"RepositoryURL", "https://res"}}));
    writeFile(program_.path() + QStringLiteral("/other.plist"),
              plist({{"ProxyURL", "https://prog"}, {"RepositoryURL", "https://prog"}}));
    auto facade = Tavmesh::instance();
    ASSERT_TRUE(facade->startWithLogin(kLogin, kPassword, kDevice, QStringLiteral("other.plist")));
    EXPECT_EQ(facade->proxy(), QStringLiteral("https://prog"));
    EXPECT_TRUE(facade->broker().isNull());
    EXPECT_TRUE(platform::ConnectivityProbe::address().isEmpty());
    // No "EXCommMode" still gives a mode; no scope names give 3.
    ASSERT_TRUE(facade->exCommMode());
    EXPECT_EQ(facade->exCommMode()->mode(), 13);
    EXPECT_EQ(facade->discoveryScope(), 3);
    EXPECT_EQ(facade->namingScope(), 3);
}

TEST_F(TavmeshTest, FileWithoutRepositoryFailsButItsLevelIsApplied) {
    writeFile(resources_.path() + QStringLiteral("/tavmesh.plist"),
              plist({{"Debug", "INFO"}, {"ProxyURL", "p"}}));
    EXPECT_FALSE(Tavmesh::instance()->startWithLogin(kLogin, kPassword, kDevice));
    EXPECT_FALSE(Tavmesh::isStarted());
    EXPECT_EQ(TavLogger::getLogFor(QStringLiteral("MadeLater"))->currentLevel(), TavLogger::kLevelInfo);
}

TEST_F(TavmeshTest, UnreadablePropertyFileIsLogged) {
    for (const QByteArray& bytes :
         {QByteArray("<plist><dict><key>x</key>"), plist({}).replace("dict", "array")}) {
        capture_.clear();
        writeFile(resources_.path() + QStringLiteral("/tavmesh.plist"), bytes);
        EXPECT_FALSE(Tavmesh::instance()->startWithLogin(kLogin, kPassword, kDevice));
        ASSERT_EQ(capture_.lines().size(), 1);
        EXPECT_TRUE(capture_.lines()[0].startsWith(QStringLiteral(
            "ERROR -[Tavmesh startWithLogin:password:deviceID:andProperty:] Error reading plist: ")));
        EXPECT_TRUE(capture_.lines()[0].endsWith(QStringLiteral(", format: 0")));
    }
}

TEST_F(TavmeshTest, GettersBeforeTheStart) {
    auto facade = Tavmesh::instance();
    EXPECT_FALSE(facade->discoveryManager());
    EXPECT_FALSE(facade->namingManager());
    EXPECT_FALSE(facade->communicationManager());
    EXPECT_FALSE(facade->brokerManagerWithName(QStringLiteral("A")));
    EXPECT_TRUE(capture_.lines().isEmpty());
    EXPECT_FALSE(facade->authenticationManager());
    EXPECT_FALSE(facade->exchangeManager());
    EXPECT_EQ(capture_.lines(),
              (QStringList{error("-[Tavmesh authenticationManager]",
                                 "Cannot initialize AuthenticationManager with a null login"),
                           error("-[Tavmesh exchangeManager]",
                                 "Cannot initialize ExchangeManager with a null mode")}));
    EXPECT_TRUE(calls().take().isEmpty());
}

TEST_F(TavmeshTest, DiscoveryAndNamingAreConfiguredOnceAfterAuthentication) {
    auto facade = started();
    EXPECT_EQ(facade->namingManager(), naming_);
    EXPECT_EQ(
        calls().take(),
        (QStringList{QStringLiteral("auth.instance"), QStringLiteral("auth.login ") + kLogin,
                     QStringLiteral("auth.password ") + kPassword, QStringLiteral("discovery.instance"),
                     QStringLiteral("discovery.scope 2"), QStringLiteral("discovery.url ") + kRepository,
                     QStringLiteral("naming.instance"), QStringLiteral("naming.scope 4")}));
    EXPECT_EQ(facade->discoveryManager(), discovery_);
    EXPECT_EQ(facade->namingManager(), naming_);
    EXPECT_EQ(facade->authenticationManager(), authentication_);
    EXPECT_TRUE(calls().take().isEmpty());
    for (const QString& line : capture_.lines()) {
        EXPECT_FALSE(line.contains(kPassword));
    }
}

TEST_F(TavmeshTest, MissingAddressesAreLoggedAndNothingIsCached) {
    auto facade = started();
    facade->setRepository(QString());
    facade->setProxy(QString());
    EXPECT_FALSE(facade->discoveryManager());
    EXPECT_FALSE(facade->communicationManager());
    EXPECT_EQ(capture_.lines(),
              (QStringList{error("-[Tavmesh discoveryManager]",
                                 "Cannot initialize DiscoveryManager with a null repository"),
                           error("-[Tavmesh communicationManager]",
                                 "Cannot initialize CommunicationManager with a null address")}));
    facade->setRepository(kRepository);
    facade->setProxy(kProxy);
    EXPECT_EQ(facade->discoveryManager(), discovery_);
    EXPECT_EQ(facade->communicationManager(), communication_);

    // The login is tested on every call, cached or not.
    capture_.clear();
    facade->setLogin(QString());
    EXPECT_FALSE(facade->authenticationManager());
    EXPECT_EQ(capture_.lines(),
              QStringList{error("-[Tavmesh authenticationManager]",
                                "Cannot initialize AuthenticationManager with a null login")});
}

TEST_F(TavmeshTest, OneBrokerManagerWhateverTheName) {
    auto facade = started();
    brokerAvailable_ = false;
    EXPECT_FALSE(facade->brokerManagerWithName(QStringLiteral("A")));
    brokerAvailable_ = true;
    auto first = facade->brokerManagerWithName(QStringLiteral("A"));
    ASSERT_TRUE(first);
    EXPECT_EQ(facade->brokerManagerWithName(QStringLiteral("B")), first);
    EXPECT_EQ(calls().take(),
              (QStringList{QStringLiteral("broker.instanceOf A"), QStringLiteral("broker.instanceOf A")}));

    // The address is tested on every call, cached or not.
    facade->setBroker(QString());
    EXPECT_FALSE(facade->brokerManagerWithName(QStringLiteral("A")));
    EXPECT_FALSE(facade->brokerManagerWithName(QStringLiteral("A")));
    const QString line =
        error("-[Tavmesh brokerManagerWithName:]", "Cannot initialize BrokerManager with a null address");
    EXPECT_EQ(capture_.lines(), (QStringList{line, line}));
}

TEST_F(TavmeshTest, ExchangeManagerTestsItsSettingsInOrder) {
    auto facade = started();
    struct Case {
        std::function<void(Tavmesh&)> clear;
        const char* message;
    };
    const Case cases[] = {
        {[](Tavmesh& t) { t.setExCommMode(nullptr); }, "Cannot initialize ExchangeManager with a null mode"},
        {[](Tavmesh& t) { t.setProxy(QString()); }, "Cannot initialize ExchangeManager with a null proxy"},
        {[](Tavmesh& t) { t.setLogin(QString()); }, "Cannot initialize ExchangeManager with a null login"},
        {[](Tavmesh& t) { t.setDeviceID(QString()); },
         "Cannot initialize ExchangeManager with a null device ID"},
    };
    // Cleared cumulatively from the last: each case shows the first absent value in the order tested.
    for (int i = 3; i >= 0; --i) {
        cases[i].clear(*facade);
        capture_.clear();
        EXPECT_FALSE(facade->exchangeManager());
        EXPECT_EQ(capture_.lines(), QStringList{error("-[Tavmesh exchangeManager]", cases[i].message)});
    }
    EXPECT_TRUE(calls().take().isEmpty());
}

TEST_F(TavmeshTest, ExchangeManagerNeedsDiscoveryAndCommunication) {
    auto facade = started();
    ServiceRegistry<DiscoveryHooks>::install({});
    capture_.clear();
    EXPECT_FALSE(facade->exchangeManager());
    EXPECT_EQ(
        capture_.lines(),
        (QStringList{error("-[Tavmesh discoveryManager]", "No DiscoveryManager linked into this program"),
                     error("-[Tavmesh exchangeManager]", "Error initializing ExchangeManager")}));
    EXPECT_FALSE(calls().take().contains(QStringLiteral("communication.instance")));

    ServiceRegistry<DiscoveryHooks>::install(fakeHooks<DiscoveryHooks>(discovery_, "discovery", true));
    EXPECT_EQ(facade->exchangeManager(), exchange_);
    const QStringList made = calls().take();
    ASSERT_GE(made.size(), 5);
    EXPECT_EQ(made.mid(made.size() - 5),
              (QStringList{QStringLiteral("exchange.instance"), QStringLiteral("exchange.proxy ") + kProxy,
                           QStringLiteral("exchange.mode 3"), QStringLiteral("exchange.user ") + kLogin,
                           QStringLiteral("exchange.device ") + kDevice}));
    // Once cached it is handed out with no further test.
    facade->setLogin(QString());
    EXPECT_EQ(facade->exchangeManager(), exchange_);
}

TEST_F(TavmeshTest, ConcurrentCallersOnlySeeAConfiguredExchangeManager) {
    auto facade = started();
    std::binary_semaphore firstIsConfiguring(0);
    std::binary_semaphore othersAnswered(0);
    std::atomic<bool> first{true};
    // The first caller stays inside the configuration until all others have their answer (or, for
    // a facade that makes them wait for it, until the time is up).
    exchange_->whileConfiguring = [&] {
        if (first.exchange(false)) {
            firstIsConfiguring.release();
            (void)othersAnswered.try_acquire_for(10s);
        }
    };
    std::mutex mutex;
    QStringList devices;
    auto ask = [&] {
        auto manager = facadeService<FakeExchange>(&Tavmesh::exchangeManager);
        std::lock_guard lock(mutex);
        devices.append(manager ? manager->configuredDevice() : QStringLiteral("none"));
    };
    std::thread firstCaller(ask);
    ASSERT_TRUE(firstIsConfiguring.try_acquire_for(10s));
    std::vector<std::thread> others;
    for (int i = 0; i < 7; ++i) {
        others.emplace_back(ask);
    }
    for (auto& t : others) {
        t.join();
    }
    othersAnswered.release();
    firstCaller.join();
    EXPECT_EQ(devices, QStringList(8, kDevice));
}

TEST_F(TavmeshTest, StopTearsDownInOrderAndDropsTheCaches) {
    auto facade = started();
    ASSERT_TRUE(facade->exchangeManager());
    ASSERT_TRUE(facade->namingManager());
    ASSERT_TRUE(facade->brokerManagerWithName(QStringLiteral("A")));
    calls().take();

    Tavmesh::stop();
    EXPECT_EQ(calls().take(),
              (QStringList{QStringLiteral("broker.terminate"), QStringLiteral("naming.terminate"),
                           QStringLiteral("communication.terminate"), QStringLiteral("discovery.terminate"),
                           QStringLiteral("netinfo.terminate"), QStringLiteral("adaptation.terminate")}));
    Tavmesh::stop();
    EXPECT_TRUE(calls().take().isEmpty());

    // Started again, the managers are asked for anew; singletons such as authentication come back the same.
    facade = started();
    EXPECT_EQ(facade->authenticationManager(), authentication_);
    EXPECT_EQ(calls().take(),
              (QStringList{QStringLiteral("auth.instance"), QStringLiteral("auth.login ") + kLogin,
                           QStringLiteral("auth.password ") + kPassword}));
}

TEST_F(TavmeshTest, ClassLevelServicesAreAskedOnEveryCall) {
    auto facade = Tavmesh::instance();
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(facade->adaptationManager());
        EXPECT_TRUE(facade->partnershipManager());
        EXPECT_TRUE(facade->pimManager());
        EXPECT_TRUE(facade->securityManager());
        EXPECT_TRUE(facade->netInfoManager());
    }
    const QStringList once{QStringLiteral("adaptation.instance"), QStringLiteral("partnership.instance"),
                           QStringLiteral("pim.instance"), QStringLiteral("security.instance"),
                           QStringLiteral("netinfo.instance")};
    EXPECT_EQ(calls().take(), once + once);

    QTemporaryDir dir;
    Paths::setOverride(Paths::Kind::ApplicationSupport, dir.path() + QStringLiteral("/s"));
    Paths::setOverride(Paths::Kind::Documents, dir.path() + QStringLiteral("/d"));
    EXPECT_EQ(facade->fileManager(), FileManager::instance());
    EXPECT_TRUE(facade->fileManager());
    Paths::setOverride(Paths::Kind::ApplicationSupport, QString());
    Paths::setOverride(Paths::Kind::Documents, QString());
}

TEST_F(TavmeshTest, AServiceThatNoSubsystemProvidesIsLoggedOncePerService) {
    auto facade = started();
    struct Case {
        std::function<void()> empty;
        std::function<bool(Tavmesh&)> get;
        const char* function;
        const char* manager;
    };
    const Case cases[] = {
        {[] { ServiceRegistry<DiscoveryHooks>::install({}); },
         [](Tavmesh& t) { return !!t.discoveryManager(); }, "-[Tavmesh discoveryManager]",
         "DiscoveryManager"},
        {[] { ServiceRegistry<NamingHooks>::install({}); }, [](Tavmesh& t) { return !!t.namingManager(); },
         "-[Tavmesh namingManager]", "NamingManager"},
        {[] { ServiceRegistry<CommunicationHooks>::install({}); },
         [](Tavmesh& t) { return !!t.communicationManager(); }, "-[Tavmesh communicationManager]",
         "CommunicationManager"},
        {[] { ServiceRegistry<BrokerHooks>::install({}); },
         [](Tavmesh& t) { return !!t.brokerManagerWithName(QStringLiteral("A")); },
         "-[Tavmesh brokerManagerWithName:]", "BrokerManager"},
        {[] { ServiceRegistry<AdaptationHooks>::install({}); },
         [](Tavmesh& t) { return !!t.adaptationManager(); }, "-[Tavmesh adaptationManager]",
         "AdaptationManager"},
        {[] { ServiceRegistry<PartnershipHooks>::install({}); },
         [](Tavmesh& t) { return !!t.partnershipManager(); }, "-[Tavmesh partnershipManager]",
         "PartnershipManager"},
        {[] { ServiceRegistry<PimHooks>::install({}); }, [](Tavmesh& t) { return !!t.pimManager(); },
         "-[Tavmesh pimManager]", "PimManager"},
        {[] { ServiceRegistry<NetInfoHooks>::install({}); }, [](Tavmesh& t) { return !!t.netInfoManager(); },
         "-[Tavmesh netInfoManager]", "NetInfoManager"},
        // The exchange manager needs discovery and communication, emptied above.
        {[this] {
             ServiceRegistry<DiscoveryHooks>::install(
                 fakeHooks<DiscoveryHooks>(discovery_, "discovery", true));
             ServiceRegistry<CommunicationHooks>::install(
                 fakeHooks<CommunicationHooks>(communication_, "communication", true));
             ServiceRegistry<ExchangeHooks>::install({});
         },
         [](Tavmesh& t) { return !!t.exchangeManager(); }, "-[Tavmesh exchangeManager]", "ExchangeManager"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.manager);
        c.empty();
        capture_.clear();
        EXPECT_FALSE(c.get(*facade));
        EXPECT_FALSE(c.get(*facade));
        const QString line =
            error(c.function, "No %1 linked into this program").arg(QLatin1String(c.manager));
        EXPECT_EQ(capture_.lines().filter(QStringLiteral("linked")), QStringList{line});
    }
    // The core's own services are always there.
    ServiceRegistry<AuthenticationHooks>::install({});
    ServiceRegistry<SecurityHooks>::install({});
    capture_.clear();
    EXPECT_TRUE(facade->securityManager());
    EXPECT_TRUE(capture_.lines().filter(QStringLiteral("linked")).isEmpty());
}

TEST_F(TavmeshTest, DuringAStopTheStartedGettersHandOutNothing) {
    auto facade = started();
    ASSERT_TRUE(facade->namingManager());
    ASSERT_TRUE(facade->brokerManagerWithName(QStringLiteral("A")));
    QStringList seen;
    // A teardown that asks again, as another thread might while the stop runs.
    auto communication = fakeHooks<CommunicationHooks>(communication_, "communication", false);
    communication.terminateInstance = [&] {
        seen << QString::number(Tavmesh::isStarted()) << QString::number(Tavmesh::isStopping())
             << QString::number(!!facade->discoveryManager()) << QString::number(!!facade->namingManager())
             << QString::number(!!facade->communicationManager())
             << QString::number(!!facade->brokerManagerWithName(QStringLiteral("A")));
    };
    ServiceRegistry<CommunicationHooks>::install(communication);
    calls().take();
    EXPECT_FALSE(Tavmesh::isStopping());
    Tavmesh::stop();
    EXPECT_EQ(seen, (QStringList{"1", "1", "0", "0", "0", "0"}));
    EXPECT_FALSE(Tavmesh::isStopping());
    EXPECT_FALSE(calls().take().contains(QStringLiteral("communication.instance")));
}
