// A room whose owner's program is killed: once the owner's entry is no longer kept (its lease ran
// out), its members are told that the owner has gone and leave, as at a close. With the owner
// alive, a restart of the server or a member's own connection away tells nobody anything. The
// lease and the periods are short here; the processes are real.
#include "tests/e2e/RoomEndToEnd.h"
#include "tests/e2e/TcpRelay.h"

#include <QThread>
#include <chrono>

using namespace tavmesh::test;
using namespace std::chrono_literals;

namespace {

// The owner's entry lapses this long after its last registration; the owner registers it, and
// each member looks for it, every period.
constexpr int kLeaseSeconds = 5;
constexpr int kPeriodMs = 1000;

QString times() {
    return QStringLiteral("lease %1\nkeepalive %2").arg(kLeaseSeconds).arg(kPeriodMs);
}

class RoomOwnerGone : public RoomEndToEnd {
protected:
    // Anna's open room, with the short lease and period.
    Member& openRoom() {
        Member& anna = member("anna");
        anna.enter("lobby", times());
        EXPECT_TRUE(anna.waitForCallback("join")) << "the owner's own announcement";
        EXPECT_EQ(anna.ask("private 0", "private"), "private 0");
        return anna;
    }
    Member& joiner(Member& member) {
        member.enter("lobby", times());
        EXPECT_TRUE(member.waitForCallback("join")) << "admitted";
        return member;
    }
    // Until the owner's keep-alive registered its entry again after the count.
    bool waitForRenewalAfter(int count) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (renewals_.load() <= count && std::chrono::steady_clock::now() < deadline) {
            QThread::msleep(20);
        }
        return renewals_.load() > count;
    }
    // Past the lease and a few looks of each member: nobody was told anything, and the room
    // stands as it was.
    void expectNothingTold(Member& anna, const std::vector<Member*>& members) {
        members.front()->settle((kLeaseSeconds + 3) * 1000);
        QStringList everyone{anna.address()};
        for (Member* m : members) {
            everyone << m->address();
        }
        EXPECT_EQ(anna.state(), "state owner=1 authorized=1 private=0 alive=1 torn=0");
        EXPECT_TRUE(anna.waitForMembers(everyone));
        for (Member* m : members) {
            EXPECT_EQ(m->state(), "state owner=0 authorized=1 private=0 alive=0 torn=0");
            EXPECT_TRUE(m->waitForMembers(everyone));
        }
        for (Member* m : members) {
            for (const char* told : {"ownergone", "close", "noanswer"}) {
                EXPECT_FALSE(m->callbacks().contains(told)) << told;
            }
        }
    }
};

// Each person with a login of their own: the room's name then stays the owner's.
TEST_F(RoomOwnerGone, TheMembersOfAKilledOwnerAreToldOnceItsEntryLapsedAndLeave) {
    usePersonalLogins();
    Member& anna = openRoom();
    Member& bob = joiner(member("bob"));
    Member& chloe = joiner(member("chloe"));
    ASSERT_TRUE(anna.waitForMembers({anna.address(), bob.address(), chloe.address()}));

    anna.kill();
    for (Member* m : {&bob, &chloe}) {
        EXPECT_TRUE(m->waitForCallback("ownergone"));
        EXPECT_TRUE(m->waitForTornDown());
        EXPECT_FALSE(m->callbacks().contains("close"));
    }
    // The room again from the history: it no longer exists, its name kept for anna.
    EXPECT_EQ(bob.ask("open lobby", "open"), "open failed no room");
}

TEST_F(RoomOwnerGone, AServerRestartedForTenSecondsWithTheOwnerAliveTellsNobodyAnything) {
    Member& anna = openRoom();
    Member& bob = joiner(member("bob"));
    ASSERT_TRUE(anna.waitForMembers({anna.address(), bob.address()}));

    // Down for twice the lease: its downtime ends no lease.
    stopServer();
    QThread::sleep(10);
    const int renewals = renewals_.load();
    startServer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitForRenewalAfter(renewals)) << "the owner's keep-alive";
    expectNothingTold(anna, {&bob});
}

TEST_F(RoomOwnerGone, AMemberWhoseOwnConnectionWasAwayWhileTheOwnerKeptItsEntryIsToldNothing) {
    TcpRelay relay(quint16(server_->httpsPort()));
    Member& anna = openRoom();
    Member& bob = joiner(relayedMember("bob", relay.port()));
    ASSERT_TRUE(anna.waitForMembers({anna.address(), bob.address()}));

    // Away for twice the lease, the owner registering throughout.
    relay.cut();
    EXPECT_TRUE(bob.waitForCallback("reachable 0"));
    bob.settle(2 * kLeaseSeconds * 1000);
    relay.restore();
    EXPECT_TRUE(bob.waitForCallback("reachable 1"));
    expectNothingTold(anna, {&bob});
}

} // namespace
