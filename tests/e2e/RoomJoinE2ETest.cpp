// Joining Sondrel's rooms between processes, as people meet it: who is told of a join across a
// restart of the server, a joiner whose owner's process was killed, and an entry another user put
// under the room's name naming its owner in capitals.
#include "tests/e2e/RoomIntruderEndToEnd.h"

#include <QElapsedTimer>
#include <QThread>
#include <gtest/gtest.h>

using namespace tavmesh::test;

namespace {

class RoomJoins : public RoomIntruderEndToEnd {
protected:
    // The join notifications a member has seen.
    static QStringList joins(const Member& m) { return m.notifications().filter(QStringLiteral("join_msg")); }
};

TEST_F(RoomJoins, NobodyIsToldOfTheirOwnJoinNorAfterARestartOfJoinsThatDidNotHappen) {
    usePersonalLogins();
    Member& anna = member("anna");
    anna.enter("lobby", "answer admit");
    ASSERT_TRUE(anna.waitForCallback("join"));
    Member& ben = member("ben");
    ben.enter("lobby");
    ASSERT_TRUE(ben.waitForCallback("join"));
    ASSERT_TRUE(anna.waitForCallbackCount("join", 2));
    ASSERT_TRUE(ben.waitForMembers({anna.address(), ben.address()}));
    anna.settle(300);
    EXPECT_EQ(joins(anna), QStringList{"join_msg ben lobby"});
    EXPECT_EQ(joins(ben), QStringList()) << "anna was there before him";

    const int annaJoins = int(anna.callbacks().count("join"));
    const int benJoins = int(ben.callbacks().count("join"));
    stopServer();
    QThread::msleep(1000);
    startServer();
    ASSERT_FALSE(HasFatalFailure());
    // Each announces itself again once its receiver is back, and each hears both announcements.
    EXPECT_TRUE(anna.waitForCallbackCount("join", annaJoins + 2));
    EXPECT_TRUE(ben.waitForCallbackCount("join", benJoins + 2));
    anna.settle(1000);
    ben.settle(100);
    EXPECT_EQ(joins(anna), QStringList{"join_msg ben lobby"}) << anna.notifications().join('|').toStdString();
    EXPECT_EQ(joins(ben), QStringList()) << ben.notifications().join('|').toStdString();
    EXPECT_TRUE(anna.waitForMembers({anna.address(), ben.address()}));
}

TEST_F(RoomJoins, AJoinerOfARoomWhoseOwnersProcessWasKilledIsToldThatTheOwnerDoesNotAnswer) {
    constexpr int kJoinWait = 3000;
    Member& anna = owner("lobby", true);
    anna.kill();
    QProcessEnvironment waiting;
    waiting.insert(QStringLiteral("TAVMESH_E2E_JOIN_WAIT_MS"), QString::number(kJoinWait));
    Member& ben = member("ben", waiting);
    QElapsedTimer opened;
    opened.start();
    ben.enter("lobby");
    EXPECT_EQ(ben.state(), "state owner=0 authorized=0 private=0 alive=0 torn=0") << "the room is still listed";
    EXPECT_TRUE(ben.waitForCallback("noanswer"));
    EXPECT_GE(opened.elapsed(), kJoinWait - 500);
    EXPECT_LT(opened.elapsed(), kJoinWait + 10000);
    EXPECT_TRUE(ben.waitForTornDown());
    EXPECT_EQ(ben.state(), "state owner=0 authorized=0 private=0 alive=0 torn=1") << "back out of the room";
    EXPECT_FALSE(ben.callbacks().contains("join"));
}

TEST_F(RoomJoins, AnEntryOfAnotherUserNamingTheOwnerInCapitalsIsNotTakenForTheRoom) {
    usePersonalLogins();
    Member& anna = owner("lobby", true);
    RoomIntruder carol(base(), caFile());
    ASSERT_TRUE(carol.signIn());
    // Whether the server takes it or not, it comes after anna's in the repository's answer.
    const QString carols = "tavurl://dev-carol:" + RoomIntruder::login() + "/sondrel/lobby/localReceiver/";
    carol.registerEntry(QStringLiteral("lobby-carol"), "TAVURL" + anna.address().mid(6), {carols});

    Member& ben = member("ben");
    ben.enter("lobby");
    EXPECT_TRUE(ben.waitForCallback("join")) << "admitted by the owner it reads";
    EXPECT_TRUE(ben.waitForMembers({anna.address(), ben.address()}));
    EXPECT_TRUE(anna.waitForMembers({anna.address(), ben.address()}));
    EXPECT_EQ(anna.state(), "state owner=1 authorized=1 private=0 alive=1 torn=0");
}

} // namespace
