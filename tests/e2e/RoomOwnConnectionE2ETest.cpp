// A member whose own connection goes silent, with no end and no reset (a path that lost it without
// a word), for longer than it takes to notice, while another member leaves and a newcomer joins:
// it shows the outage while it lasts, sees the room as it is within a few seconds of its return,
// and nobody is told anything false. The owner and a member in turn; the processes are real, the
// member's every connection goes through a relay.
#include "tests/e2e/RoomEndToEnd.h"
#include "tests/e2e/TcpRelay.h"

#include <chrono>
#include <iostream>

using namespace tavmesh::test;
using namespace std::chrono_literals;

namespace {

// Longer than the relayed member's poll takes to notice a silent connection (the servers' polls
// last 0.5 s here).
constexpr int kCutMs = 8000;
// Two of those polls.
constexpr int kLearnMs = 1500;
// What "within a few seconds of the return" allows a loaded machine.
constexpr int kBackWithinMs = 10000;

class RoomOwnConnection : public RoomEndToEnd, public ::testing::WithParamInterface<const char*> {};

qint64 msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

TEST_P(RoomOwnConnection, AMemberWhoseConnectionWentSilentShowsTheOutageAndCatchesUpOnItsReturn) {
    const QString relayed = QString::fromLatin1(GetParam());
    TcpRelay relay(quint16(server_->httpsPort()));
    const auto join = [&](const QString& name) -> Member& {
        Member& m = name == relayed ? relayedMember(name, relay.port()) : member(name);
        m.enter("lobby");
        return m;
    };
    Member& anna = join("anna");
    ASSERT_TRUE(anna.waitForCallback("join")) << "the owner's own announcement";
    ASSERT_EQ(anna.ask("private 0", "private"), "private 0");
    Member& bob = join("bob");
    ASSERT_TRUE(bob.waitForCallback("join"));
    Member& chloe = join("chloe");
    ASSERT_TRUE(chloe.waitForCallback("join"));
    Member& away = relayed == QLatin1String("anna") ? anna : bob;
    ASSERT_TRUE(away.waitForMembers({anna.address(), bob.address(), chloe.address()}));
    // Its polls have shown how long the server holds them.
    away.settle(kLearnMs);

    relay.cutSilently();
    const auto cutAt = std::chrono::steady_clock::now();
    // Before the member can know it is away, and after.
    EXPECT_EQ(chloe.ask("leave", "left"), "left");
    EXPECT_TRUE(away.waitForCallback("reachable 0")) << "the outage is shown while it lasts";
    std::cout << "[ info ] " << relayed.toStdString() << " shows the outage " << msSince(cutAt)
              << " ms after the cut\n";
    Member& dan = member("dan");
    dan.enter("lobby");
    away.settle(int(std::max<qint64>(kCutMs - msSince(cutAt), 0)));
    relay.restore();
    const auto back = std::chrono::steady_clock::now();

    const QStringList room{anna.address(), bob.address(), dan.address()};
    EXPECT_TRUE(away.waitForMembers(room, kBackWithinMs));
    std::cout << "[ info ] " << relayed.toStdString() << "'s list right " << msSince(back)
              << " ms after the return\n";
    EXPECT_TRUE(dan.waitForCallback("join")) << "admitted";
    EXPECT_TRUE(away.waitForCallback("reachable 1"));
    for (Member* m : {&anna, &bob, &dan}) {
        EXPECT_TRUE(m->waitForMembers(room));
        for (const char* told : {"ownergone", "close", "noanswer"}) {
            EXPECT_FALSE(m->callbacks().contains(told)) << told;
        }
        if (m != &away) {
            EXPECT_FALSE(m->callbacks().contains("reachable 0")) << "their own connection stayed";
        }
        EXPECT_FALSE(m->state().endsWith("torn=1"));
    }
}

INSTANTIATE_TEST_SUITE_P(OwnerAndMember, RoomOwnConnection, ::testing::Values("anna", "bob"));

} // namespace
