// Sondrel's rooms between processes: rooms are created, joined with and without the owner's
// consent, left, pruned and closed.
#include "tests/e2e/RoomEndToEnd.h"

#include <QThread>
#include <gtest/gtest.h>

using namespace tavmesh::test;

namespace {

TEST_F(RoomEndToEnd, TheFirstMemberCreatesTheRoomAndOwnsIt) {
    Member& anna = owner();
    EXPECT_EQ(anna.address(), "tavurl://dev-anna:anna@rooms.example.org/sondrel/lobby/localReceiver/");
    EXPECT_EQ(anna.state(), "state owner=1 authorized=1 private=1 alive=1 torn=0");
    EXPECT_EQ(anna.members(), QStringList{anna.address()});
    EXPECT_EQ(anna.exit(), 0);
}

TEST_F(RoomEndToEnd, AJoinerOfAnOpenRoomIsAdmittedWithoutAsking) {
    Member& anna = owner("lobby", true);
    Member& bob = member("bob");
    bob.enter("lobby");
    EXPECT_TRUE(bob.waitForCallback("join"));
    EXPECT_EQ(bob.state(), "state owner=0 authorized=1 private=0 alive=0 torn=0");
    EXPECT_TRUE(bob.waitForMembers({anna.address(), bob.address()}));
    EXPECT_TRUE(anna.waitForMembers({anna.address(), bob.address()}));
    EXPECT_FALSE(anna.callbacks().contains("ask " + bob.address()));
}

TEST_F(RoomEndToEnd, TheOwnerOfAPrivateRoomAdmitsOrRejectsEachNewcomer) {
    Member& anna = owner();
    Member& bob = member("bob");
    bob.enter("lobby");
    ASSERT_TRUE(anna.waitForCallback("ask " + bob.address()));
    EXPECT_EQ(bob.state(), "state owner=0 authorized=0 private=0 alive=0 torn=0");
    EXPECT_EQ(anna.ask("admit " + bob.address(), "admitted"), "admitted");
    EXPECT_TRUE(bob.waitForCallback("join"));
    EXPECT_TRUE(bob.waitForMembers({anna.address(), bob.address()}));

    Member& carl = member("carl");
    carl.enter("lobby");
    ASSERT_TRUE(anna.waitForCallback("ask " + carl.address()));
    EXPECT_EQ(anna.ask("reject " + carl.address(), "rejected"), "rejected yes");
    EXPECT_TRUE(carl.waitForCallback("reject " + carl.address()));
    EXPECT_TRUE(carl.waitForTornDown());
    EXPECT_EQ(carl.state(), "state owner=0 authorized=0 private=0 alive=0 torn=1");
    EXPECT_TRUE(bob.waitForCallback("reject " + carl.address())) << "every member hears of it";
    EXPECT_TRUE(anna.waitForMembers({anna.address(), bob.address()}));
}

TEST_F(RoomEndToEnd, TheOwnerRemovesAMemberAndAMemberLeaves) {
    Member& anna = owner("lobby", true);
    Member& bob = member("bob");
    bob.enter("lobby");
    ASSERT_TRUE(bob.waitForCallback("join"));
    Member& carl = member("carl");
    carl.enter("lobby");
    ASSERT_TRUE(carl.waitForCallback("join"));
    ASSERT_TRUE(anna.waitForMembers({anna.address(), bob.address(), carl.address()}));

    EXPECT_EQ(anna.ask("reject " + bob.address(), "rejected"), "rejected yes");
    EXPECT_TRUE(bob.waitForCallback("reject " + bob.address()));
    EXPECT_TRUE(bob.waitForTornDown());
    EXPECT_TRUE(carl.waitForMembers({anna.address(), carl.address()}));

    EXPECT_EQ(carl.ask("leave", "left"), "left");
    EXPECT_TRUE(anna.waitForCallback("left"));
    EXPECT_TRUE(anna.waitForMembers({anna.address()}));
    EXPECT_EQ(anna.state(), "state owner=1 authorized=1 private=0 alive=1 torn=0");
}

TEST_F(RoomEndToEnd, TheOwnerClosingTheRoomTearsEveryMemberDownAndRemovesTheEntry) {
    Member& anna = owner("lobby", true);
    Member& bob = member("bob");
    bob.enter("lobby");
    ASSERT_TRUE(bob.waitForCallback("join"));
    Member& carl = member("carl");
    carl.enter("lobby");
    ASSERT_TRUE(carl.waitForCallback("join"));

    EXPECT_EQ(anna.ask("leave", "left"), "left");
    for (Member* m : {&bob, &carl}) {
        EXPECT_TRUE(m->waitForCallback("close"));
        EXPECT_TRUE(m->waitForTornDown());
    }
    Member& dave = member("dave");
    dave.enter("lobby");
    EXPECT_EQ(dave.state(), "state owner=1 authorized=1 private=1 alive=1 torn=0") << "the entry went with it";
}

TEST_F(RoomEndToEnd, ThreeJoinsAtOnceLeaveOneMemberListThatEveryoneShares) {
    Member& anna = owner("lobby", true);
    std::vector<Member*> joiners;
    for (const char* name : {"bob", "carl", "dave"}) {
        joiners.push_back(&member(QString::fromLatin1(name)));
    }
    for (Member* m : joiners) {
        EXPECT_EQ(m->waitFor("ready"), "ready");
    }
    const QStringList names{"bob", "carl", "dave"};
    for (int i = 0; i < 3; ++i) {
        joiners[size_t(i)]->send(QStringLiteral("signin %1 dev-%1\nopen lobby").arg(names[i]));
    }
    QStringList everyone{anna.address()};
    for (Member* m : joiners) {
        const QString opened = m->waitFor("opened ");
        everyone << opened.section(QLatin1Char(' '), 2);
        EXPECT_TRUE(m->waitForCallback("join"));
    }
    EXPECT_TRUE(anna.waitForMembers(everyone));
    for (Member* m : joiners) {
        EXPECT_TRUE(m->waitForMembers(everyone)) << "the newest copy wins everywhere";
    }
}

TEST_F(RoomEndToEnd, AMemberThatOpensItsRoomAtOnceAfterSigningInIsStillAdmitted) {
    Member& anna = owner("lobby", true);
    EXPECT_EQ(anna.ask("answer admit", "answer"), "answer admit");
    Member& bob = member("bob");
    ASSERT_EQ(bob.waitFor("ready"), "ready");
    // One write: the room opens while the notifier is still connecting.
    bob.send("signin bob dev-bob\nopen lobby");
    EXPECT_TRUE(bob.waitFor("opened ").startsWith("opened joiner"));
    EXPECT_TRUE(bob.waitForCallback("join"));
    EXPECT_TRUE(bob.state().contains("authorized=1"));
}

TEST_F(RoomEndToEnd, TheKeepAliveRenewsTheOwnersEntryEachPeriod) {
    Member& anna = member("anna");
    anna.enter("lobby", "keepalive 200");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (renewals_.load() < 3 && std::chrono::steady_clock::now() < deadline) {
        QThread::msleep(20);
    }
    EXPECT_GE(renewals_.load(), 3);
    EXPECT_EQ(anna.ask("leave", "left"), "left");
    const int after = renewals_.load();
    QThread::msleep(600);
    EXPECT_EQ(renewals_.load(), after) << "no renewal once the owner left";
}

} // namespace
