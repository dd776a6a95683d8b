#include "broker/BrokerManager.h"

#include "core/CommunicationMode.h"
#include "core/Tavmesh.h"

#include <gtest/gtest.h>

using tavmesh::BrokerManager;
using tavmesh::CommunicationMode;
using tavmesh::Tavmesh;

namespace {

void start() {
    ASSERT_TRUE(Tavmesh::instance()->startWithLogin(
        QStringLiteral("u@x.org"), QStringLiteral("pw"), QStringLiteral("dev"), QStringLiteral("https://p"),
        QStringLiteral("https://r"), QStringLiteral("https://b"), 2, 2, CommunicationMode::create(3)));
}

} // namespace

TEST(BrokerManager, OneManagerPerNameWhileStarted) {
    EXPECT_FALSE(BrokerManager::instanceOf(QStringLiteral("Sondrel")));
    start();
    auto first = BrokerManager::instanceOf(QStringLiteral("Sondrel"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->brokerName(), QStringLiteral("Sondrel"));
    EXPECT_EQ(BrokerManager::instanceOf(QStringLiteral("Sondrel")), first);
    auto other = BrokerManager::instanceOf(QStringLiteral("Other"));
    EXPECT_NE(other, first);

    BrokerManager::terminateInstance();
    EXPECT_NE(BrokerManager::instanceOf(QStringLiteral("Sondrel")), first);
}

TEST(BrokerManager, TheFacadeHandsOutTheFirstManagerAndStopDropsIt) {
    start();
    auto facade = Tavmesh::instance();
    auto manager = facade->brokerManagerWithName(QStringLiteral("Sondrel"));
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager, BrokerManager::instanceOf(QStringLiteral("Sondrel")));
    EXPECT_EQ(facade->brokerManagerWithName(QStringLiteral("Other")), manager);

    Tavmesh::stop();
    start();
    EXPECT_NE(BrokerManager::instanceOf(QStringLiteral("Sondrel")), manager);
    BrokerManager::terminateInstance();
    BrokerManager::terminateInstance(); // no table: nothing to do
}
