#include "discovery/NamingManager.h"

#include "core/Tavmesh.h"
#include "discovery/DiscoveryManager.h"
#include "discovery/DiscoveryStore.h"
#include "discovery/DiscoveryUtils.h"
#include "platform/log/LogSink.h"
#include "tests/support/EventLoopWait.h"
#include "tests/support/QtPrinters.h"

#include <QThread>
#include <condition_variable>
#include <gtest/gtest.h>

using namespace tavmesh;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const QString kNaming = QStringLiteral("NamingStore");
const QString kLogin = QStringLiteral("alice");

std::shared_ptr<TAVURL> url(const char* text) {
    auto address = TAVURL::create(QString::fromLatin1(text));
    EXPECT_TRUE(address) << text;
    return address;
}

QString paramsOf(const ResourceDescription& d) {
    QStringList out;
    for (const auto& p : d.params()) {
        out << p->name() + QLatin1Char('=') + p->value();
    }
    return out.join(QLatin1Char(' '));
}

// A repository whose answers the test sets.
struct FakeRepository : RemoteDiscoveryClient {
    void setRemoteRepositoryURL(const QString& url) override { add(QStringLiteral("url ") + url); }
    QString registerInStore(const QString&, const std::shared_ptr<ResourceDescription>& r, int timeout,
                            bool) override {
        add(QStringLiteral("register %1 %2").arg(r->uid()).arg(timeout));
        return QStringLiteral("ok");
    }
    std::optional<ResourceDescriptionList> discoverInStore(const QString&,
                                                           const ResourceDescriptionList& templates) override {
        std::lock_guard lock(mutex);
        asked = templates;
        return answer;
    }
    bool unregisterInStore(const QString&, const QString& uid) override {
        add(QStringLiteral("unregister ") + uid);
        return true;
    }
    bool unregisterAllResourcesInStore(const QString&) override { return true; }
    void add(const QString& call) {
        std::lock_guard lock(mutex);
        calls << call;
    }
    QStringList takeCalls() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
    std::mutex mutex;
    QStringList calls;
    ResourceDescriptionList asked;
    ResourceDescriptionList answer;
};

// The discovery manager the naming service sees: the real one over the in-process store and a
// scripted repository, noting each registration (with its thread and time) and able to hold the
// renewal thread inside one.
class RecordingDiscovery : public DiscoveryManager {
public:
    struct Registration {
        QString uid;
        QString params;
        int timeout;
        int scope;
        bool isLocal;
        bool onRenewalThread;
        Clock::time_point start, end;
    };
    explicit RecordingDiscovery(std::shared_ptr<FakeRepository> repository) : DiscoveryManager(nullptr, repository) {}

    using DiscoveryManager::registerInStore;
    QString registerInStore(const QString& storeId, const std::shared_ptr<ResourceDescription>& resource, int timeout,
                            int scope, bool isLocal) override {
        Registration r{resource->uid(), paramsOf(*resource), timeout, scope, isLocal,
                       QThread::currentThread()->objectName() == QStringLiteral("naming renewal"), Clock::now(), {}};
        if (r.onRenewalThread) {
            std::unique_lock lock(mutex_);
            ++renewalsStarted_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !holdRenewals_; });
            if (passDuration.count() > 0) {
                lock.unlock();
                std::this_thread::sleep_for(passDuration);
            }
        }
        const QString answer = refuse ? QString() : DiscoveryManager::registerInStore(storeId, resource, timeout, scope, isLocal);
        r.end = Clock::now();
        std::lock_guard lock(mutex_);
        registrations_.append(r);
        changed_.notify_all();
        return answer;
    }
    QList<Registration> registrations() {
        std::lock_guard lock(mutex_);
        return registrations_;
    }
    QList<Registration> renewals() {
        QList<Registration> out;
        for (const auto& r : registrations()) {
            if (r.onRenewalThread) {
                out << r;
            }
        }
        return out;
    }
    bool waitForRenewals(int count, std::chrono::milliseconds timeout = 20s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return std::count_if(registrations_.begin(), registrations_.end(),
                                 [](const Registration& r) { return r.onRenewalThread; }) >= count;
        });
    }
    // Renewals stop inside their registration until released; answers once one is held there.
    void holdRenewals() {
        std::lock_guard lock(mutex_);
        holdRenewals_ = true;
    }
    bool waitUntilHeld(std::chrono::milliseconds timeout = 20s) {
        std::unique_lock lock(mutex_);
        const int before = renewalsStarted_;
        return changed_.wait_for(lock, timeout, [&] { return renewalsStarted_ > before; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        holdRenewals_ = false;
        changed_.notify_all();
    }

    bool refuse = false;
    std::chrono::milliseconds passDuration{0};

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    QList<Registration> registrations_;
    bool holdRenewals_ = false;
    int renewalsStarted_ = 0;
};

class NamingManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Tavmesh::instance()->startWithLogin(kLogin, QStringLiteral("pw"), QStringLiteral("device"),
                                                        QStringLiteral("http://127.0.0.1:1/proxy"),
                                                        QStringLiteral("http://127.0.0.1:1/repository"), QString(),
                                                        3, 2, nullptr));
        DiscoveryManager::addStoreWithID(kNaming, 20);
        store = DiscoveryStore::instanceOf(kNaming);
    }
    void TearDown() override {
        naming.reset();
        DiscoveryStore::terminateInstance();
        Tavmesh::stop();
    }
    void makeNaming(NamingManager::Timing timing = {10s, 20s}) {
        naming = NamingManager::create(discovery, 2, timing, [] { return 1234.5; });
    }
    QStringList storedUids() {
        QStringList out;
        for (const auto& entry : store->getAllResourceContainers()) {
            out << entry->res()->uid();
        }
        return out;
    }

    std::shared_ptr<FakeRepository> repository = std::make_shared<FakeRepository>();
    std::shared_ptr<RecordingDiscovery> discovery = std::make_shared<RecordingDiscovery>(repository);
    std::shared_ptr<DiscoveryStore> store;
    std::shared_ptr<NamingManager> naming;
};

} // namespace

TEST_F(NamingManagerTest, ALoopRegistrationStoresTheAddressResource) {
    makeNaming();
    const auto address = url("tavurl://phone1:bob@example.org/sondrel/voice/room1");
    ASSERT_TRUE(naming->registerMappingLoopWithTAVURL(address, QStringList{"10.0.0.1", "192.168.1.2"}, 5000, ""));
    const auto r = discovery->registrations().value(0);
    EXPECT_EQ(r.uid, address->description());
    EXPECT_EQ(r.params, QStringLiteral("ipaddr=10.0.0.1 ipaddr=192.168.1.2 port=5000 proxyaddr= tavurl=%1 "
                                       "service=voice user=bob@example.org app=sondrel path=room1 terminal=phone1")
                            .arg(address->description()));
    EXPECT_EQ(r.timeout, 60);
    EXPECT_EQ(r.scope, 4);
    EXPECT_TRUE(r.isLocal);
    EXPECT_EQ(storedUids(), QStringList({address->description()}));
    EXPECT_TRUE(repository->takeCalls().isEmpty()) << "no proxy: the store alone";

    // Registering the same address again keeps one record, the newer, and one store entry.
    ASSERT_TRUE(naming->registerMappingLoopWithTAVURL(address, QStringList{"10.0.0.9"}, 0, "https://proxy"));
    const ResolvInfoList loop = naming->loopVector();
    ASSERT_EQ(loop.size(), 1);
    EXPECT_EQ(loop[0]->ipAdresses(), QStringList({"10.0.0.9"}));
    EXPECT_EQ(loop[0]->scope(), 6);
    EXPECT_EQ(loop[0]->timeout(), 60);
    EXPECT_EQ(loop[0]->version(), 1234.5);
    EXPECT_EQ(storedUids(), QStringList({address->description()}));
    EXPECT_EQ(repository->takeCalls(), QStringList({QStringLiteral("register %1 60").arg(address->description())}));
}

TEST_F(NamingManagerTest, RefusedRegistrations) {
    makeNaming();
    TavLogger::getLogFor(QStringLiteral("NamingManager"))->setCurrentLevel(TavLogger::kLevelError);
    platform::LogCapture capture;
    const auto address = url("tavurl://t:u@x.org/a/s/p");
    EXPECT_FALSE(naming->registerMappingLoopWithTAVURL(nullptr, QStringList{}, 1, ""));
    EXPECT_TRUE(capture.lines().isEmpty());
    EXPECT_FALSE(naming->registerMappingLoopWithTAVURL(address, std::nullopt, 1, ""));
    EXPECT_FALSE(naming->registerMappingLoopWithTAVURL(address, QStringList{}, -1, ""));
    EXPECT_FALSE(naming->registerDestinationSingleWithTAVRUL(address, QStringList{}, 1, QString(), 30));
    const QString loopFunction = "-[NamingManager registerMappingLoopWithTAVURL:addresses:port:proxyAddress:]";
    EXPECT_EQ(capture.lines(),
              QStringList({"ERROR " + loopFunction + " ERROR, invalid addr parameters",
                           "ERROR " + loopFunction + " ERROR, invalid addr parameters",
                           "ERROR -[NamingManager registerDestinationSingleWithTAVRUL:addresses:port:proxyAddress:"
                           "timeout:] ERROR, invalid proxy parameters"}));
    EXPECT_TRUE(discovery->registrations().isEmpty());

    // Port 0 and an empty address list are fine; a store that refuses gives NO and no record.
    EXPECT_TRUE(naming->registerDestinationSingleWithTAVRUL(address, QStringList{}, 0, "", 30));
    EXPECT_EQ(discovery->registrations().value(0).timeout, 30);
    EXPECT_TRUE(naming->loopVector().isEmpty()) << "a single registration is not renewed";
    discovery->refuse = true;
    capture.clear();
    EXPECT_FALSE(naming->registerMappingLoopWithTAVURL(address, QStringList{}, 0, ""));
    EXPECT_TRUE(naming->loopVector().isEmpty());
    EXPECT_EQ(capture.lines(), QStringList({"ERROR " + loopFunction + "  - failed to register naming resource "}));
}

TEST_F(NamingManagerTest, PassesStartAfterTheFirstDelayAndThePeriodAfterEachEnd) {
    discovery->passDuration = 300ms;
    const auto made = Clock::now();
    makeNaming({200ms, 400ms});
    ASSERT_TRUE(naming->registerMappingLoopWithTAVURL(url("tavurl://t:u@x.org/a/s/p"), QStringList{"10.0.0.1"}, 1, ""));
    ASSERT_TRUE(discovery->waitForRenewals(3));
    const auto renewals = discovery->renewals();
    EXPECT_GE(renewals[0].start - made, 200ms);
    // Measured from the end of the previous pass, not from its start.
    EXPECT_GE(renewals[1].start - renewals[0].end, 400ms);
    EXPECT_GE(renewals[2].start - renewals[1].end, 400ms);
    EXPECT_EQ(renewals[0].timeout, 60);
    EXPECT_EQ(renewals[0].scope, 4);

    // Once the service ends, no pass runs any more.
    naming.reset();
    const qsizetype count = discovery->renewals().size();
    test::waitUntil([] { return false; }, 1s);
    EXPECT_EQ(discovery->renewals().size(), count);
}

TEST_F(NamingManagerTest, AnAddressUnregisteredDuringAPassIsNotBroughtBack) {
    makeNaming({50ms, 20s});
    const auto address = url("tavurl://t:u@x.org/a/s/p");
    ASSERT_TRUE(naming->registerMappingLoopWithTAVURL(address, QStringList{"10.0.0.1"}, 1, "https://proxy"));
    discovery->holdRenewals();
    ASSERT_TRUE(discovery->waitUntilHeld());
    EXPECT_TRUE(naming->unregisterDestination(address));
    EXPECT_TRUE(storedUids().isEmpty());
    repository->takeCalls();
    discovery->release();
    // The pass renewed the entry, then took it away again, from the repository too.
    QStringList calls;
    ASSERT_TRUE(test::waitUntil([&] {
        calls += repository->takeCalls();
        return calls.contains(QStringLiteral("unregister ") + address->description());
    }));
    EXPECT_EQ(calls, QStringList({QStringLiteral("register %1 60").arg(address->description()),
                                  QStringLiteral("unregister ") + address->description()}));
    EXPECT_TRUE(storedUids().isEmpty());
    EXPECT_TRUE(naming->loopVector().isEmpty());
}

TEST_F(NamingManagerTest, AnAddressRegisteredAnewDuringAPassKeepsItsNewRecord) {
    makeNaming({50ms, 20s});
    const auto address = url("tavurl://t:u@x.org/a/s/p");
    ASSERT_TRUE(naming->registerMappingLoopWithTAVURL(address, QStringList{"10.0.0.1"}, 1, ""));
    discovery->holdRenewals();
    ASSERT_TRUE(discovery->waitUntilHeld());
    ASSERT_TRUE(naming->registerMappingLoopWithTAVURL(address, QStringList{"10.0.0.2"}, 2, ""));
    discovery->release();
    ASSERT_TRUE(discovery->waitForRenewals(2));
    const auto entries = store->getAllResourceContainers();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_TRUE(paramsOf(*entries[0]->res()).startsWith(QStringLiteral("ipaddr=10.0.0.2 port=2 ")));
}

TEST_F(NamingManagerTest, ResolutionOfAnAddressIsALiteralLookUpThroughTheCache) {
    makeNaming();
    // An address with characters that mean something in an expression.
    const auto wanted = url("tavurl://t1+x:ann@x.org/app.v2/svc/p");
    const auto lookalike = url("tavurl://t11x:ann@x.org/appXv2/svc/p");
    auto found = NamingManager::createNamingResourceWithTAVURL(wanted->description(), QStringList{"10.0.0.5"}, 7000,
                                                               "https://proxy");
    auto other = NamingManager::createNamingResourceWithTAVURL(lookalike->description(), QStringList{"10.0.0.6"}, 1, "");
    repository->answer = {found};
    store->addResource(other, kLogin, 60, true, false);

    // Naming scope 2 with the cache: the store too.
    ResolvInfoList infos = naming->solveDestinations({wanted}, 10, true);
    ASSERT_EQ(infos.size(), 1);
    EXPECT_EQ(infos[0]->tavurlStr(), wanted->description());
    EXPECT_EQ(infos[0]->ipAdresses(), QStringList({"10.0.0.5"}));
    EXPECT_EQ(infos[0]->port(), 7000);
    EXPECT_EQ(infos[0]->proxyAddress(), QStringLiteral("https://proxy"));
    EXPECT_EQ(infos[0]->version(), 1234.5);
    EXPECT_EQ(infos[0]->scope(), 0);
    ASSERT_EQ(repository->asked.size(), 1);
    EXPECT_EQ(repository->asked[0]->uid(), QStringLiteral("tavurl://t1\\+x:ann@x\\.org/app\\.v2/svc/p"));
    EXPECT_TRUE(repository->asked[0]->params().isEmpty());
    // The find went into the cache with its lease, not as local.
    const auto cached = discovery->registrations().last();
    EXPECT_EQ(cached.uid, wanted->description());
    EXPECT_EQ(cached.timeout, 600);
    EXPECT_EQ(cached.scope, 4);
    EXPECT_FALSE(cached.isLocal);

    // The next resolution is answered by the store alone, and the cache is not written again.
    const qsizetype registered = discovery->registrations().size();
    repository->answer.clear();
    infos = naming->solveDestination(wanted, 10, true);
    ASSERT_EQ(infos.size(), 1);
    EXPECT_EQ(infos[0]->port(), 7000);
    EXPECT_EQ(discovery->registrations().size(), registered);

    // Changed parameters replace the cached entry under the same uid.
    store->removeResource(wanted->description(), kLogin);
    repository->answer = {NamingManager::createNamingResourceWithTAVURL(wanted->description(), QStringList{}, 7001, "")};
    store->addResource(found, kLogin, 600, false, false);
    infos = naming->solveDestinations({wanted}, 10, false);
    ASSERT_EQ(infos.size(), 1);
    EXPECT_EQ(infos[0]->port(), 7001);
    EXPECT_EQ(infos[0]->proxyAddress(), QString(""));
    EXPECT_EQ(discovery->registrations().size(), registered + 1);
    QStringList ports;
    for (const auto& entry : store->getAllResourceContainers()) {
        if (entry->res()->uid() == wanted->description()) {
            ports << entry->res()->paramValueForName(QStringLiteral("port"));
        }
    }
    EXPECT_EQ(ports, QStringList({"7001"}));
}

TEST_F(NamingManagerTest, APatternDestinationFindsEveryMatchOnItsFields) {
    makeNaming();
    naming->setNamingScope(4);
    for (const char* text : {"tavurl://t1:ann@x.org/sondrel/voice/room1", "tavurl://t1:bob@x.org/sondrel/voice/room1",
                             "tavurl://t2:carl@x.org/sondrel/voice/room1", "tavurl://t1:dan@x.org/other/voice/room1"}) {
        store->addResource(NamingManager::createNamingResourceWithTAVURL(QString::fromLatin1(text), QStringList{}, 1, ""),
                           kLogin, 60, true, false);
    }
    const ResolvInfoList infos = naming->solveDestinations({url("tavurl://t1:*/sondrel/voice/room1")}, 5, false);
    QStringList found;
    for (const auto& info : infos) {
        found << info->tavurlStr();
    }
    EXPECT_EQ(found, QStringList({"tavurl://t1:ann@x.org/sondrel/voice/room1", "tavurl://t1:bob@x.org/sondrel/voice/room1"}));
    // Nothing asked, nothing found.
    EXPECT_TRUE(naming->solveDestinations({}, 5, true).isEmpty());
    EXPECT_TRUE(naming->solveDestination(nullptr, 5, true).isEmpty());
    EXPECT_TRUE(naming->solveDestination(url("tavurl://t9:zed@x.org/a/s/p"), 1, true).isEmpty());
}

TEST_F(NamingManagerTest, FoundResourcesWithoutParametersReadAsDefaults) {
    makeNaming();
    naming->setNamingScope(4);
    auto bare = ResourceDescription::create();
    bare->setResType(QStringLiteral("address"));
    bare->setUid(QStringLiteral("tavurl://t:u@x.org/a/s/p"));
    store->addResource(bare, kLogin, 60, true, false);
    const ResolvInfoList infos = naming->solveDestination(url("tavurl://t:u@x.org/a/s/p"), 5, true);
    ASSERT_EQ(infos.size(), 1);
    EXPECT_EQ(infos[0]->port(), -1);
    EXPECT_EQ(infos[0]->proxyAddress(), QString(""));
    EXPECT_EQ(infos[0]->tavurlStr(), QString(""));
    EXPECT_TRUE(infos[0]->ipAdresses().isEmpty());
}

TEST_F(NamingManagerTest, ScopesAndUnregistration) {
    makeNaming();
    for (int scope : {0, 8}) {
        naming->setNamingScope(scope);
        EXPECT_EQ(naming->namingScope(), 2);
    }
    naming->setNamingScope(5);
    EXPECT_EQ(naming->namingScope(), 5);
    // Never registered: the repository is still asked; the answer is the store's.
    EXPECT_TRUE(naming->unregisterDestination(url("tavurl://t:u@x.org/a/s/p")));
    EXPECT_EQ(repository->takeCalls(), QStringList({"unregister tavurl://t:u@x.org/a/s/p"}));
    EXPECT_FALSE(naming->unregisterDestination(nullptr));
    naming->setRemoteRepository(QStringLiteral("https://repo"));
    EXPECT_EQ(repository->takeCalls(), QStringList({"url https://repo"}));

    // Without a discovery manager nothing registers and nothing resolves.
    auto alone = NamingManager::create(nullptr, 2);
    EXPECT_FALSE(alone->registerMappingLoopWithTAVURL(url("tavurl://t:u@x.org/a/s/p"), QStringList{}, 0, ""));
    EXPECT_TRUE(alone->solveDestination(url("tavurl://t:u@x.org/a/s/p"), 1, true).isEmpty());
}
