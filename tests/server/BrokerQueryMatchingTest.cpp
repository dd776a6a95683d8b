// The broker's queries match their filters away from the threads that serve connections.
#include "broker/BrokerUtils.h"
#include "server/broker/BrokerService.h"
#include "server/store/MemoryBrokerStore.h"
#include "server/MessageValues.h"
#include "server/OperationServlet.h"
#include "tests/server/BrokerServerFixture.h"
#include "tests/server/HeldTopics.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace tavmesh::test {
namespace {

using server::BrokerService;
using server::MessageValues;

class BrokerQueryMatchingTest : public BrokerServerFixture {
protected:
    void start(server::BrokerServiceOptions options = {}) {
        // One thread serves every connection: a query matched on it would hold up everything else.
        fixture_.config().threads = 1;
        startServer([&](server::OperationServlet& servlet) {
            BrokerService::install(std::make_shared<BrokerService>(store, nullptr, QString(), options),
                                   servlet);
        });
    }
    std::shared_ptr<NetworkMessage> registerTopic(const QString& name) {
        return raw("RegisterTopic", aliceSession(),
                   {{"topic", BrokerUtils::createStringOfTavTopic(*TavTopic::create(name, "d"))}});
    }
    std::shared_ptr<NetworkMessage> getTopics(const QString& nameFilter) {
        TavTopicFilter filter;
        filter.setName(nameFilter);
        return raw("GetTopics", aliceSession(),
                   {{"topicFilter", BrokerUtils::createStringOfTavTopicFilter(filter)}});
    }

    std::shared_ptr<HeldTopics> store = std::make_shared<HeldTopics>();
};

TEST_F(BrokerQueryMatchingTest, AQueryUnderWayHoldsUpNoOtherRequest) {
    start();
    std::shared_ptr<NetworkMessage> query;
    std::thread querying([&] { query = getTopics(""); });
    ASSERT_TRUE(store->waitEntered());
    const auto registered = registerTopic("lobby");
    store->open();
    querying.join();
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->msgType(), "MsgTypeResponse") << "answered while the query was held";
    ASSERT_TRUE(query);
    EXPECT_EQ(query->msgType(), "MsgTypeResponse");
}

TEST_F(BrokerQueryMatchingTest, ARunawayFilterStopsAtItsBudget) {
    server::BrokerServiceOptions options;
    options.matching.budget = std::chrono::milliseconds(200);
    start(options);
    store->open();
    for (int i = 0; i < 400; ++i) {
        server::BrokerTopicEntry entry;
        entry.name = QString(28, 'a') + QString::number(i);
        ASSERT_TRUE(store->registerTopic(entry));
    }
    const auto runaway = getTopics("*(a|a)+b");
    ASSERT_TRUE(runaway);
    EXPECT_EQ(runaway->msgType(), "MsgTypeException");
    EXPECT_EQ(MessageValues::at(*runaway, 0), BrokerService::kReasonBudget);
    const auto plain = getTopics("*^a+1$");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->msgType(), "MsgTypeResponse");
    EXPECT_EQ(MessageValues::at(*plain, 0), "1");
}

} // namespace
} // namespace tavmesh::test
