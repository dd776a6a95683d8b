/*
 * Runs a discovery manager against a real store and two fake network clients that write down each
 * call as a line of text. A scope is a sum of bits: 1 asks the local network, 2 the remote
 * repository and 4 the store. The tests pick a scope, then compare the manager's answer, the
 * store's content and the recorded lines. The fixture starts the facade first, because resources
 * are filed under its login name, and then adds the store. The last test does without the fixture
 * and exercises the shared manager and its shutdown.
 */
#include "discovery/DiscoveryManager.h"

#include "core/Tavmesh.h"
#include "discovery/BroadcastReader.h"
#include "discovery/DiscoveryStore.h"
#include "discovery/NetInfoManager.h"
#include "platform/log/LogSink.h"
#include "tests/support/FakeInterfaces.h"
#include "tests/support/LanPeer.h"
#include "tests/support/QtPrinters.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace tavmesh;

namespace {

const QString kStore = QStringLiteral("UserStore");
// Used both to start the facade and as the owner expected in the store, so the two must stay the
// same.
const QString kLogin = QStringLiteral("alice");

// Serves for resources and for templates alike. With a null uid it is a template that fits a room
// of any uid.
std::shared_ptr<ResourceDescription> room(const QString& uid, qint32 version = 0) {
    auto d = ResourceDescription::create();
    d->setUid(uid);
    d->setResType(QStringLiteral("room"));
    d->setVersion(version);
    return d;
}

// Turns a result into comparable text, such as "A@3" for uid A at version 3. A missing list
// becomes "absent", which keeps it apart from an empty one.
QStringList uidsOf(const std::optional<ResourceDescriptionList>& list) {
    if (!list) {
        return {QStringLiteral("absent")};
    }
    QStringList out;
    for (const auto& d : *list) {
        out << QStringLiteral("%1@%2").arg(d->uid()).arg(d->version());
    }
    return out;
}

// Records every call; answers what the test sets.
struct FakeLocal : LocalDiscoveryClient {
    QString registerInStore(const QString& store, const std::shared_ptr<ResourceDescription>& resource, int timeout,
                            bool check) override {
        // The flag is printed as 0 or 1, so a line reads "local.register UserStore u 120 0".
        calls << QStringLiteral("local.register %1 %2 %3 %4").arg(store, resource->uid()).arg(timeout).arg(check);
        return registers ? resource->uid() : QString();
    }
    ResourceDescriptionList discoverInStore(const QString& store, const ResourceDescriptionList&, int wait) override {
        calls << QStringLiteral("local.discover %1 wait %2").arg(store).arg(wait);
        return answer;
    }
    // Records the minimum as well, so the expected lines also show which of the two overloads the
    // manager chose.
    ResourceDescriptionList discoverInStore(const QString& store, const ResourceDescriptionList&, int minResults,
                                            int wait) override {
        calls << QStringLiteral("local.discover %1 min %2 wait %3").arg(store).arg(minResults).arg(wait);
        return answer;
    }
    void terminate() override { calls << QStringLiteral("local.terminate"); }
    QStringList calls;
    bool registers = true;
    ResourceDescriptionList answer;
};

struct FakeRemote : RemoteDiscoveryClient {
    void setRemoteRepositoryURL(const QString& url) override { calls << QStringLiteral("remote.url ") + url; }
    QString registerInStore(const QString& store, const std::shared_ptr<ResourceDescription>& resource, int timeout,
                            bool check) override {
        calls << QStringLiteral("remote.register %1 %2 %3 %4").arg(store, resource->uid()).arg(timeout).arg(check);
        // The success text differs from the uids used in the tests, so the repository's answer
        // cannot be mistaken for the uid of the resource.
        return works ? QStringLiteral("stored") : QString();
    }
    std::optional<ResourceDescriptionList> discoverInStore(const QString& store,
                                                           const ResourceDescriptionList&) override {
        calls << QStringLiteral("remote.discover ") + store;
        // A failed request gives no list at all, while a working repository with nothing to offer
        // gives an empty one. The manager's results depend on that difference.
        return works ? std::optional(answer) : std::nullopt;
    }
    bool unregisterInStore(const QString& store, const QString& uid) override {
        calls << QStringLiteral("remote.unregister %1 %2").arg(store, uid);
        return works;
    }
    bool unregisterAllResourcesInStore(const QString& store) override {
        calls << QStringLiteral("remote.unregisterOwner ") + store;
        return works;
    }
    QStringList calls;
    bool works = true;
    ResourceDescriptionList answer;
};

class DiscoveryManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The two scopes of 3 configure the facade only. The manager under test is built directly
        // and begins with a default scope of its own, 0.
        ASSERT_TRUE(Tavmesh::instance()->startWithLogin(kLogin, QStringLiteral("pw"), QStringLiteral("device"),
                                                        QStringLiteral("http://127.0.0.1:1/proxy"),
                                                        QStringLiteral("http://127.0.0.1:1/repository"), QString(),
                                                        3, 3, nullptr));
        // The store has to be added before it is fetched, since the lookup by id alone does not
        // create it.
        DiscoveryManager::addStoreWithID(kStore, 60);
        store = DiscoveryStore::instanceOf(kStore);
    }
    void TearDown() override {
        // Stores are shared by id across the process, so they are ended here. Otherwise resources
        // of one test could turn up in the next.
        DiscoveryStore::terminateInstance();
        Tavmesh::stop();
    }
    // Lists all local calls before all remote ones, whatever order they were made in. Expected
    // lists must be grouped the same way.
    QStringList calls() { return local->calls + remote->calls; }
    void clearCalls() {
        local->calls.clear();
        remote->calls.clear();
    }

    // Both fakes must be declared before the manager, because members are initialised in
    // declaration order and the manager is given these pointers.
    std::shared_ptr<FakeLocal> local = std::make_shared<FakeLocal>();
    std::shared_ptr<FakeRemote> remote = std::make_shared<FakeRemote>();
    DiscoveryManager manager{local, remote};
    std::shared_ptr<DiscoveryStore> store;
};

} // namespace

TEST_F(DiscoveryManagerTest, RegistrationAsksTheWorkersOfItsScope) {
    struct Case {
        int scope;
        QStringList calls;
        bool stored;
    };
    // Scope 7 is 1 + 2 + 4, so both clients are called and the store gets an entry. Scope 0 asks
    // nobody.
    const QList<Case> cases = {
        {0, {}, false},
        {1, {"local.register UserStore u 120 0"}, false},
        {2, {"remote.register UserStore u 120 0"}, false},
        {4, {}, true},
        {7, {"local.register UserStore u 120 0", "remote.register UserStore u 120 0"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scope);
        clearCalls();
        // Removes what an earlier case stored, so that the size check counts this case alone. The
        // entry of the last case stays for the checks after the loop.
        store->removeResource(QStringLiteral("u"), kLogin);
        // The final true does not reach the clients: the expected lines end in 0.
        const QString answer = manager.registerResource(room(QStringLiteral("u")), 120, c.scope, true);
        EXPECT_EQ(answer.isNull(), c.scope == 0);
        EXPECT_EQ(calls(), c.calls);
        EXPECT_EQ(store->getAllResourceContainers().size(), c.stored ? 1 : 0);
    }
    // The store files it under the login name, with three times the time-out as lease.
    const auto entry = store->getAllResourceContainers().value(0);
    // On an empty list value(0) gives a null pointer, so the test has to stop here before using
    // it.
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->userID(), kLogin);
    EXPECT_EQ(entry->durationSeconds(), 360);
    EXPECT_TRUE(entry->isLocal());
}

TEST_F(DiscoveryManagerTest, AStoreRefusalOrMissingStoreStopsTheRegistrationBeforeTheNetwork) {
    // Stores version 3. The update below comes with version 1, which is raised to 2 and is still
    // older than the stored one.
    ASSERT_FALSE(manager.registerResource(room(QStringLiteral("u"), 3), 120, 4, false).isNull());
    clearCalls();
    // A version conflict in the store.
    EXPECT_TRUE(manager.updateInStore(kStore, room(QStringLiteral("u"), 1), 120, 7, false).isNull());
    // Scope 7 includes both networks, so the empty list shows that the store is asked first and
    // its refusal ends the registration.
    EXPECT_TRUE(calls().isEmpty());
    // A store id without store: nothing with bit 4, the announcement goes out with bit 1 alone.
    EXPECT_TRUE(manager.registerInStore(QStringLiteral("NoStore"), room(QStringLiteral("v")), 10, 5, false).isNull());
    EXPECT_TRUE(calls().isEmpty());
    EXPECT_EQ(manager.registerInStore(QStringLiteral("NoStore"), room(QStringLiteral("v")), 10, 1, false),
              QStringLiteral("v"));
    EXPECT_EQ(calls(), QStringList({"local.register NoStore v 10 0"}));
    // A failure at the repository after a success elsewhere is not reported.
    remote->works = false;
    // Scope 6 is 2 + 4: the store accepts the resource, and its uid is the answer although the
    // repository fails.
    EXPECT_EQ(manager.registerResource(room(QStringLiteral("w")), 10, 6, false), QStringLiteral("w"));
}

TEST_F(DiscoveryManagerTest, AnUpdateOfADescriptionAtTheHighestVersionIsRefusedWithoutWrapping) {
    constexpr qint32 kHighest = std::numeric_limits<qint32>::max();
    // One below the highest value leaves room for exactly one more update.
    ASSERT_FALSE(manager.registerResource(room(QStringLiteral("u"), kHighest - 1), 120, 7, false).isNull());
    // The last step up is made; none is left after it, and nothing goes out for it.
    const auto updated = room(QStringLiteral("u"), kHighest - 1);
    // The update raises the version to the highest value, which is newer than the stored one and
    // so is accepted.
    EXPECT_EQ(manager.updateInStore(kStore, updated, 120, 7, false), QStringLiteral("u"));
    EXPECT_EQ(updated->version(), kHighest);
    clearCalls();
    // Raising this version would overflow a signed 32-bit integer, so the manager has to refuse
    // before it counts up. The caller's description keeps its version.
    const auto pushed = room(QStringLiteral("u"), kHighest);
    EXPECT_TRUE(manager.updateInStore(kStore, pushed, 120, 7, false).isNull());
    EXPECT_EQ(pushed->version(), kHighest);
    EXPECT_TRUE(calls().isEmpty());
    // The refused update also leaves the stored entry as it was.
    EXPECT_EQ(store->getAllResourceContainers().value(0)->res()->version(), kHighest);
}

TEST_F(DiscoveryManagerTest, AnEmptyUidBecomesAManagerUidSeenByEveryWorker) {
    // An empty text, not a null one, is what asks for a generated uid here.
    auto first = room(QString(""));
    auto second = room(QString(""));
    const QString uid = manager.registerResource(first, 30, 7, false);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^uid_\\d+\\.\\d{6}$")).match(uid).hasMatch()) << uid.toStdString();
    // The manager writes the new uid into the caller's description before passing it on, so the
    // caller, the store and both clients agree on it.
    EXPECT_EQ(first->uid(), uid);
    EXPECT_EQ(store->getAllResourceContainers().value(0)->res()->uid(), uid);
    EXPECT_EQ(calls(), QStringList({QStringLiteral("local.register UserStore %1 30 0").arg(uid),
                                    QStringLiteral("remote.register UserStore %1 30 0").arg(uid)}));
    // Two made at once do not replace each other.
    EXPECT_GT(manager.registerResource(second, 30, 4, false), uid);
}

TEST_F(DiscoveryManagerTest, AnUpdateRaisesTheVersionAndKeepsItOnFailure) {
    auto description = room(QStringLiteral("r"), 4);
    remote->works = false;
    // The version goes up before the repository is asked and is not put back when that fails. Two
    // failed updates therefore take it from 4 to 5 and then to 6.
    EXPECT_TRUE(manager.updateResource(description, 120, 2, false).isNull());
    EXPECT_EQ(description->version(), 5);
    EXPECT_TRUE(manager.updateResource(description, 120, 2, false).isNull());
    EXPECT_EQ(description->version(), 6);
    // Updates reach the client with the check flag set, although the caller passes false. Plain
    // registrations arrive with 0.
    EXPECT_EQ(remote->calls, QStringList({"remote.register UserStore r 120 1", "remote.register UserStore r 120 1"}));
}

TEST_F(DiscoveryManagerTest, DiscoveryOfAllClampsTheWaitAndMergesNewerVersions) {
    // The store's A is at version 2 and the local network's at 3, so the merged result must hold A
    // once, as A@3.
    store->addResource(room(QStringLiteral("A"), 2), kLogin, 60, true, false);
    local->answer = {room(QStringLiteral("A"), 3), room(QStringLiteral("B"))};
    remote->answer = {room(QStringLiteral("C"))};
    // Scope 5 is 1 + 4. A wait of 0 is raised to 1 second, while the 90 in the next call is cut to
    // 60.
    EXPECT_EQ(uidsOf(manager.discoverAllResources(room(QString()), 0, 5)), QStringList({"A@3", "B@0"}));
    EXPECT_EQ(uidsOf(manager.discoverAllResources(room(QString()), 90, 7)), QStringList({"A@3", "B@0", "C@0"}));
    // The overload taking a list of templates follows the same rule for the wait, so -5 also
    // becomes 1.
    EXPECT_EQ(uidsOf(manager.discoverAllResources({room(QString())}, -5, 1)), QStringList({"A@3", "B@0"}));
    // The repository was asked during the second discovery but comes last here, because calls()
    // puts local lines first.
    EXPECT_EQ(calls(), QStringList({"local.discover UserStore wait 1", "local.discover UserStore wait 60",
                                    "local.discover UserStore wait 1", "remote.discover UserStore"}));

    // Absent when no scope gives a list; empty when a worker answered with nothing.
    remote->works = false;
    EXPECT_EQ(uidsOf(manager.discoverAllResources(room(QStringLiteral("none")), 0, 2)), QStringList({"absent"}));
    // Scope 6 adds the store, which has no match but does give a list. The failed repository then
    // no longer makes the result absent.
    EXPECT_EQ(uidsOf(manager.discoverAllResources(room(QStringLiteral("none")), 0, 6)), QStringList());
    EXPECT_EQ(uidsOf(manager.discoverAllResources(room(QString()), 0, 0)), QStringList({"absent"}));
    // A missing store gives no list, unlike a store that merely finds nothing.
    EXPECT_EQ(uidsOf(manager.discoverInStoreAllResources(QStringLiteral("NoStore"), room(QString()), 0, 4)),
              QStringList({"absent"}));
}

TEST_F(DiscoveryManagerTest, DiscoveryUpToAMinimumStopsAskingOnceItHasEnough) {
    store->addResource(room(QStringLiteral("A")), kLogin, 60, true, false);
    local->answer = {room(QStringLiteral("B"))};
    remote->answer = {room(QStringLiteral("C"))};
    struct Case {
        int minResults;
        QStringList found;
        QStringList calls;
    };
    // The store already holds A. A minimum of 2 needs B from the local network as well, and only a
    // minimum of 3 gets as far as the repository. The client is given the full minimum, not the
    // number still lacking.
    const QList<Case> cases = {
        {0, {"A@0"}, {}},
        {1, {"A@0"}, {}},
        {2, {"A@0", "B@0"}, {"local.discover UserStore min 2 wait 5"}},
        {3, {"A@0", "B@0", "C@0"}, {"local.discover UserStore min 3 wait 5", "remote.discover UserStore"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minResults);
        clearCalls();
        EXPECT_EQ(uidsOf(manager.discoverResource(room(QString()), c.minResults, 5, 7)), c.found);
        EXPECT_EQ(calls(), c.calls);
    }
    // Without a store list the network is asked whatever the minimum; any list then is enough.
    clearCalls();
    // Scope 3 leaves out the store, so even a minimum of 0 asks the local network. Its list
    // satisfies the minimum, and the repository is not asked.
    EXPECT_EQ(uidsOf(manager.discoverResource(room(QString()), 0, 5, 3)), QStringList({"B@0"}));
    EXPECT_EQ(calls(), QStringList({"local.discover UserStore min 0 wait 5"}));
    clearCalls();
    EXPECT_EQ(uidsOf(manager.discoverResource(room(QString()), 0, 5, 2)), QStringList({"C@0"}));
}

TEST_F(DiscoveryManagerTest, RemovalByUidTouchesStoreAndRepositoryNeverTheLocalNetwork) {
    manager.registerResource(room(QStringLiteral("u")), 60, 4, false);
    // An empty uid is refused before the store or the repository is touched.
    EXPECT_FALSE(manager.unregisterResourceWithUID(QString(""), 6));
    // Scope 0 asks nobody and still answers yes. The entry count on the next line shows that
    // nothing was removed.
    EXPECT_TRUE(manager.unregisterResourceWithUID(QStringLiteral("u"), 0));
    EXPECT_EQ(store->getAllResourceContainers().size(), 1);
    EXPECT_TRUE(manager.unregisterResourceWithUID(QStringLiteral("u"), 7));
    EXPECT_TRUE(store->getAllResourceContainers().isEmpty());
    // These are all the calls since the start of the test, so the empty uid and scope 0 sent
    // nothing, and scope 7 left the local network alone.
    EXPECT_EQ(calls(), QStringList({"remote.unregister UserStore u"}));
    remote->works = false;
    EXPECT_FALSE(manager.unregisterResourceWithUID(QStringLiteral("u"), 6));
    // The resource is already gone by now, and removal from the store alone still answers yes.
    // Only the failed repository turned the previous answer into a no.
    EXPECT_TRUE(manager.unregisterResourceWithUID(QStringLiteral("u"), 4));

    // No store of that id: NO without a request, even for the repository alone.
    clearCalls();
    EXPECT_FALSE(manager.unregisterInStoreResourceWithUID(QStringLiteral("NoStore"), QStringLiteral("u"), 2));
    EXPECT_TRUE(calls().isEmpty());
    // A store-only manager has no repository client: NO whatever the scope.
    DiscoveryManager storeOnly(nullptr, nullptr);
    EXPECT_FALSE(storeOnly.unregisterResourceWithUID(QStringLiteral("u"), 4));
}

TEST_F(DiscoveryManagerTest, RemovalOfAUsersResources) {
    EXPECT_FALSE(manager.unregisterAllResourcesFromUser(QString(""), 6));
    // Removal by user differs from removal by uid: with the store alone, having nothing to remove
    // is answered with no.
    EXPECT_FALSE(manager.unregisterAllResourcesFromUser(kLogin, 4)) << "nothing to remove";
    manager.registerResource(room(QStringLiteral("u")), 60, 4, false);
    EXPECT_TRUE(manager.unregisterAllResourcesFromUser(kLogin, 6));
    EXPECT_TRUE(store->getAllResourceContainers().isEmpty());
    // A missing store is no failure here, whereas removal by uid answers no in that case.
    EXPECT_TRUE(manager.unregisterInStoreAllResourcesFromUser(QStringLiteral("NoStore"), kLogin, 4));
    EXPECT_EQ(calls(), QStringList({"remote.unregisterOwner UserStore"}));
}

TEST_F(DiscoveryManagerTest, DefaultScopeAndSetUp) {
    // The overloads without a scope use the manager's default, which is 0 until set, so nothing is
    // registered or asked.
    EXPECT_TRUE(manager.registerResource(room(QStringLiteral("u")), 10, false).isNull()) << "no scope yet";
    EXPECT_EQ(uidsOf(manager.discoverAllResources(room(QString()), 1)), QStringList({"absent"}));
    // Values outside 1 to 7 leave the default at 0.
    for (int scope : {0, 8, -1}) {
        manager.setDefaultDiscoveryScope(scope);
        EXPECT_EQ(manager.defaultDiscoveryScope(), 0);
    }
    manager.setDefaultDiscoveryScope(7);
    EXPECT_EQ(manager.registerResource(room(QStringLiteral("u")), 10, false), QStringLiteral("u"));
    EXPECT_EQ(calls(), QStringList({"local.register UserStore u 10 0", "remote.register UserStore u 10 0"}));

    manager.setRemoteRepositoryURL(QString(""));
    manager.setRemoteRepositoryURL(QStringLiteral("https://repo"));
    EXPECT_EQ(remote->calls.last(), QStringLiteral("remote.url https://repo"));

    // The fixture has already added this id, and adding it a second time answers no.
    EXPECT_FALSE(DiscoveryManager::addStoreWithID(kStore, 60));
    // A delay of 0 is refused, yet the id is remembered, so the valid delay on the next line comes
    // too late.
    EXPECT_FALSE(DiscoveryManager::addStoreWithID(QStringLiteral("Late"), 0));
    EXPECT_FALSE(DiscoveryManager::addStoreWithID(QStringLiteral("Late"), 20)) << "counted as added";
    EXPECT_TRUE(DiscoveryManager::addStoreWithID(QStringLiteral("Other"), 20));
}

TEST_F(DiscoveryManagerTest, AbsentTemplatesAreRefusedWithTheirLine) {
    // With the level at error, lesser messages of this logger stay out of the exact comparison
    // below.
    TavLogger::getLogFor(QStringLiteral("DiscoveryManager"))->setCurrentLevel(TavLogger::kLevelError);
    platform::LogCapture capture;
    // The result is an optional, so this checks that there is no list at all. An empty list would
    // count as true.
    EXPECT_FALSE(manager.discoverAllResources(nullptr, 1, 7));
    EXPECT_FALSE(manager.discoverResource(nullptr, 1, 1, 7));
    EXPECT_FALSE(manager.discoverInStoreAllResources(kStore, nullptr, 1, 7));
    EXPECT_FALSE(manager.discoverInStoreResource(kStore, nullptr, 1, 1, 7));
    // The texts are compared word for word and in call order. The two "AllResources" lines contain
    // "Manager :" and the other two do not, so they cannot share one message.
    EXPECT_EQ(capture.lines(),
              QStringList({"ERROR -[DiscoveryManager discoverAllResourcesWithDescription:timeoutInSeconds:scope:] "
                           "Manager : no request return null",
                           "ERROR -[DiscoveryManager discoverResourceWithDescription:minResults:timeoutInSeconds:"
                           "scope:] no request return null",
                           "ERROR -[DiscoveryManager(ProtectedDiscoveryManager) discoverInStore:"
                           "AllResourcesWithDescription:timeoutInSeconds:scope:] Manager : no request return null",
                           "ERROR -[DiscoveryManager(ProtectedDiscoveryManager) discoverInStore:"
                           "ResourceWithDescription:minResults:timeoutInSeconds:scope:] no request return null"}));
    EXPECT_TRUE(calls().isEmpty());
}

// Without the fixture the shared manager makes its own network clients, so the fake interfaces and
// the free port have to be set before the first instance() call.
TEST(DiscoveryManagerInstance, TheSharedManagerComesWithItsUserStoreAndGoesWithEveryStore) {
    test::FakeInterfaces interfaces({{"lo", "127.0.0.1", "255.0.0.0"}});
    BroadcastReader::setPort(test::LanPeer::freePort());
    auto manager = DiscoveryManager::instance();
    // While a shared manager exists it is returned as it is, with its network clients. The same
    // arguments create one without clients further down, after the termination.
    EXPECT_EQ(DiscoveryManager::instanceWithStoreOnly(true, false), manager);
    EXPECT_TRUE(manager->netLocal());
    EXPECT_TRUE(manager->netRemote());
    EXPECT_EQ(DiscoveryManager::addedStoreIds(), QStringList({"UserStore"}));
    const auto userStore = DiscoveryStore::instanceOf(QStringLiteral("UserStore"));
    ASSERT_TRUE(userStore);
    EXPECT_EQ(userStore->cleanerDelay(), 60);
    // Made directly rather than through the manager, to show that termination ends such stores too
    // and not just the added ones.
    DiscoveryStore::instanceOf(QStringLiteral("NamingStore"), 20);

    DiscoveryManager::terminateInstance();
    EXPECT_FALSE(DiscoveryStore::instanceOf(QStringLiteral("UserStore")));
    EXPECT_FALSE(DiscoveryStore::instanceOf(QStringLiteral("NamingStore")));
    auto storeOnly = DiscoveryManager::instanceWithStoreOnly(true, false);
    // The old manager is still held by this test, so a different pointer really means a new
    // object.
    EXPECT_NE(storeOnly, manager);
    EXPECT_FALSE(storeOnly->netLocal());
    // The manager created for the store only does not add the user store by itself, and the
    // earlier list of ids went with the termination.
    EXPECT_TRUE(DiscoveryManager::addedStoreIds().isEmpty());
    // The manager and the network monitor outlive the test unless ended here, because both are
    // shared across the process.
    DiscoveryManager::terminateInstance();
    NetInfoManager::terminateInstance();
}
