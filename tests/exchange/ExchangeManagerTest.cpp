#include "exchange/ExchangeManager.h"

#include "core/Tavmesh.h"
#include "tests/support/FakeAuthentication.h"

#include <gtest/gtest.h>

using namespace tavmesh;

namespace {

struct StubDiscovery : DiscoveryManagerBase {
    void setDefaultDiscoveryScope(int) override {}
    void setRemoteRepositoryURL(const QString&) override {}
};
struct StubCommunication : CommunicationManagerBase {};

} // namespace

TEST(ExchangeManager, DefaultsAndCopiedMode) {
    auto manager = ExchangeManager::instance();
    EXPECT_EQ(ExchangeManager::instance(), manager);
    EXPECT_EQ(manager->commMode()->mode(), 31);
    EXPECT_TRUE(manager->proxyAddress().isNull());

    auto mode = CommunicationMode::create(3);
    manager->setCommMode(mode);
    mode->setMode(1);
    EXPECT_EQ(manager->commMode()->mode(), 3);
}

// The facade configures the real manager: the four values arrive before anyone can obtain it.
TEST(ExchangeManager, MadeAndConfiguredThroughTheFacade) {
    ServiceRegistry<DiscoveryHooks>::install({[] { return std::make_shared<StubDiscovery>(); }, {}});
    ServiceRegistry<CommunicationHooks>::install({[] { return std::make_shared<StubCommunication>(); }, {}});
    ServiceRegistry<AuthenticationHooks>::install(
        {[] { return std::make_shared<test::FakeAuthentication>(nullptr); }, {}});
    auto facade = Tavmesh::instance();
    ASSERT_TRUE(
        facade->startWithLogin(QStringLiteral("u@x.org"), QStringLiteral("pw"), QStringLiteral("dev"),
                               QStringLiteral("https://p"), QStringLiteral("https://r"), QString(), 2, 2,
                               std::make_shared<CommunicationMode>(QStringLiteral("COMM_MODE_PROXY"))));

    auto manager = ExchangeManager::fromFacade();
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager, ExchangeManager::instance());
    EXPECT_EQ(manager->proxyAddress(), QStringLiteral("https://p"));
    EXPECT_EQ(manager->commMode()->mode(), 3);
    EXPECT_NE(manager->commMode(), facade->exCommMode());
    EXPECT_EQ(manager->userID(), QStringLiteral("u@x.org"));
    EXPECT_EQ(manager->deviceID(), QStringLiteral("dev"));
}
