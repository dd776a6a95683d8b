// Sondrel's rooms against a second user who fills what the broker shares: her subscriptions to the
// room's topic stop at her own share of it, and the room's newcomers and publications go on.
#include "server/broker/BrokerService.h"
#include "tests/e2e/RoomIntruderEndToEnd.h"

#include <gtest/gtest.h>

using namespace tavmesh::test;

namespace {

// Small limits, so that the topic's room would run out after a few subscriptions of hers.
constexpr int kSubscribersPerTopic = 12;
constexpr int kSubscriptionsPerGuest = 4;

class RoomShares : public RoomIntruderEndToEnd {
protected:
    void SetUp() override {
        RoomIntruderEndToEnd::SetUp();
        usePersonalLogins();
    }
    void configureServices(tavmesh::server::ServerServices::Options& options) override {
        options.brokerStore.maxSubscribersPerTopic = kSubscribersPerTopic;
        options.brokerStore.maxSubscriptionsPerGuest = kSubscriptionsPerGuest;
    }
};

TEST_F(RoomShares, AnotherUserFillingHerShareOfTheRoomsSubscribersLeavesTheRoomToItsNewcomers) {
    Member& anna = owner();
    RoomIntruder carol = intruder();
    const QString topic = carol.registerTopic("lobby");
    ASSERT_FALSE(topic.isEmpty()) << "the name's topic, as every member finds it";
    int taken = 0;
    QStringList refusals;
    for (int i = 0; i < 2 * kSubscribersPerTopic; ++i) {
        const QString answer = carol.subscribe(topic, QStringLiteral("dev-carol-%1").arg(i));
        if (answer == "ok") {
            ++taken;
        } else if (!refusals.contains(answer)) {
            refusals << answer;
        }
    }
    EXPECT_EQ(taken, kSubscriptionsPerGuest);
    EXPECT_EQ(refusals, QStringList{QString::fromLatin1(tavmesh::server::BrokerService::kReasonUserFull)}) << "her own share";

    // Ben subscribes, asks and is admitted; the owner's admission reaches him, and the room's next
    // newcomer after him.
    Member& ben = member("ben");
    ben.enter("lobby");
    ASSERT_TRUE(anna.waitForCallback("ask " + ben.address()));
    EXPECT_EQ(anna.ask("admit " + ben.address(), "admitted"), "admitted");
    EXPECT_TRUE(ben.waitForCallback("join"));
    Member& dave = member("dave");
    dave.enter("lobby");
    ASSERT_TRUE(anna.waitForCallback("ask " + dave.address()));
    EXPECT_EQ(anna.ask("admit " + dave.address(), "admitted"), "admitted");
    EXPECT_TRUE(dave.waitForCallback("join"));
    for (Member* m : {&anna, &ben, &dave}) {
        EXPECT_TRUE(m->waitForMembers({anna.address(), ben.address(), dave.address()}));
    }
}

} // namespace
