// The facade hands out the discovery manager, the naming service and the network monitor of this
// subsystem, configured from its settings, and stops them.
#include "core/Tavmesh.h"
#include "discovery/BroadcastReader.h"
#include "discovery/DiscoveryManager.h"
#include "discovery/DiscoveryStore.h"
#include "discovery/NamingManager.h"
#include "discovery/NetInfoManager.h"
#include "tests/support/FakeAuthentication.h"
#include "tests/support/FakeInterfaces.h"
#include "tests/support/LanPeer.h"
#include "tests/support/QtPrinters.h"

#include <gtest/gtest.h>

using namespace tavmesh;

namespace {

// SetUp leaves the facade stopped, so a test can look at the state before calling start().
// TearDown stops it even where the test has already done so.
class DiscoveryFacadeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The port has to be chosen before start(), while nothing is listening yet.
        BroadcastReader::setPort(test::LanPeer::freePort());
        // Each login gets the same session without a server, and the fake notes which addresses
        // asked for one.
        auth = test::FakeAuthentication::install([](const QString&) { return QStringLiteral("SESSION"); });
    }
    void TearDown() override {
        Tavmesh::stop();
        NetInfoManager::terminateInstance();
    }
    // The 6 and the 2 are the discovery scope and the naming scope. They differ so that a test
    // reading them back would notice if they were swapped.
    bool start() {
        return Tavmesh::instance()->startWithLogin(QStringLiteral("alice"), QStringLiteral("pw"),
                                                   QStringLiteral("device"), QStringLiteral("http://127.0.0.1:1/proxy"),
                                                   kRepository, QString(), 6, 2, nullptr);
    }

    const QString kRepository = QStringLiteral("http://127.0.0.1:1/repository");
    // Being a member, it is in place before SetUp runs and outlasts TearDown, so starting and
    // stopping both see only the loopback interface.
    test::FakeInterfaces interfaces{{{"lo", "127.0.0.1", "255.0.0.0"}}};
    std::shared_ptr<test::FakeAuthentication> auth;
};

} // namespace

TEST_F(DiscoveryFacadeTest, ManagersComeConfiguredFromTheFacade) {
    EXPECT_FALSE(NamingManager::instance()) << "the facade is not started";
    ASSERT_TRUE(start());

    const auto discovery = DiscoveryManager::fromFacade();
    ASSERT_TRUE(discovery);
    EXPECT_EQ(discovery, DiscoveryManager::instance());
    EXPECT_EQ(discovery->defaultDiscoveryScope(), 6);
    // Setting the repository address logged in there at once.
    EXPECT_EQ(auth->askedFor(), QStringList({kRepository}));

    const auto naming = NamingManager::fromFacade();
    ASSERT_TRUE(naming);
    EXPECT_EQ(naming, NamingManager::instance());
    EXPECT_EQ(naming->namingScope(), 2);
    // Asking by id alone does not create a store, so a result here means the naming service
    // already has one.
    const auto namingStore = DiscoveryStore::instanceOf(QStringLiteral("NamingStore"));
    ASSERT_TRUE(namingStore);
    EXPECT_EQ(namingStore->cleanerDelay(), 20);

    EXPECT_EQ(NetInfoManager::fromFacade(), NetInfoManager::instance());
}

TEST_F(DiscoveryFacadeTest, TheStopEndsTheServicesAndMakesNoNamingServiceMeanwhile) {
    ASSERT_TRUE(start());
    const auto naming = NamingManager::fromFacade();
    ASSERT_TRUE(naming);
    // Left empty, it would show that the hook never ran, which the comparison with false below
    // also rejects.
    std::optional<bool> madeDuringStop;
    const auto previous = ServiceRegistry<CommunicationHooks>::install(
        {{}, [&madeDuringStop] { madeDuringStop = NamingManager::instance() != nullptr; }});
    Tavmesh::stop();
    // The hook refers to a local variable, so the previous hooks go back in before this test ends.
    ServiceRegistry<CommunicationHooks>::install(previous);

    EXPECT_EQ(madeDuringStop, std::optional<bool>(false));
    EXPECT_TRUE(naming->isFinished());
    EXPECT_FALSE(DiscoveryStore::instanceOf(QStringLiteral("UserStore")));
    EXPECT_FALSE(DiscoveryStore::instanceOf(QStringLiteral("NamingStore")));
    // A fresh start makes fresh services.
    ASSERT_TRUE(start());
    // The test still holds the first service, so the new one cannot pass for it by reusing its
    // address.
    EXPECT_NE(NamingManager::fromFacade(), naming);
    EXPECT_TRUE(NamingManager::fromFacade()->loopVector().isEmpty());
}
