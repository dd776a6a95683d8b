// The broker's queries share the matching pool out among users: one user's queries held up fill
// only that user's share of the pool, and another user's query is still taken.
#include "broker/BrokerUtils.h"
#include "broker/TavTopicFilter.h"
#include "core/NetworkMessageXml.h"
#include "server/broker/BrokerService.h"
#include "server/MessageValues.h"
#include "server/store/MemoryBrokerStore.h"
#include "tests/server/BrokerAloneContext.h"
#include "tests/server/HeldTopics.h"
#include "tests/support/QtPrinters.h"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace tavmesh::test {
namespace {

using server::BrokerService;

TEST(BrokerQueryShares, OneUsersQueriesHeldUpFillOnlyItsShareOfThePool) {
    auto store = std::make_shared<HeldTopics>();
    server::BrokerServiceOptions options;
    options.matching.maxJobs = 2;
    options.matching.maxQueued = 2;
    options.maxQueriesPerUser = 3;
    BrokerService service(store, nullptr, QString(), options);
    std::vector<std::shared_ptr<KeptReply>> taken;
    // "taken", or the reason of the refusal.
    const auto query = [&](const QString& user) {
        NetworkMessageXml request(QStringLiteral("1"), QStringLiteral("GetTopics"), QStringLiteral("MsgTypeRequest"),
                                  QString());
        request.addPayload(user, QStringLiteral("sessionID"));
        request.addPayload(BrokerUtils::createStringOfTavTopicFilter(TavTopicFilter()), QStringLiteral("topicFilter"));
        BrokerAloneContext context;
        const auto refusal = service.getTopics(request, context);
        if (refusal) {
            return server::MessageValues::at(*refusal, 0);
        }
        taken.push_back(context.deferred);
        return QStringLiteral("taken");
    };

    // Two of hers are matched (held), the others wait for the pool or are refused.
    QStringList carols;
    for (int i = 0; i < 6; ++i) {
        carols << query(QStringLiteral("carol@example.org"));
        if (i == 1) {
            ASSERT_TRUE(store->waitEntered(2));
        }
    }
    EXPECT_EQ(carols.count("taken"), 3) << qPrintable(carols.join(", "));
    EXPECT_EQ(carols.count(QString::fromLatin1(BrokerService::kReasonUserFull)), 3) << "her share of the pool";
    EXPECT_EQ(query(QStringLiteral("anna@example.org")), "taken") << "room for another user's query";

    store->open();
    for (const auto& reply : taken) {
        EXPECT_EQ(reply->waitForType(), "MsgTypeResponse");
    }
    EXPECT_EQ(query(QStringLiteral("carol@example.org")), "taken") << "her share again once answered";
    EXPECT_EQ(taken.back()->waitForType(), "MsgTypeResponse");
}

} // namespace
} // namespace tavmesh::test
