// Members across a short outage of tavmesh-server: talk started after it is heard whole, and each
// member is told while the server is away and when it is back.
#include "tests/e2e/PressAfterRestart.h"

#include <QThread>
#include <gtest/gtest.h>

using namespace tavmesh;
using namespace tavmesh::test;

namespace {

constexpr int kDownMs = 1000;

TEST_F(PressAfterRestart, APressTwoSecondsAfterARestartIsHeardFromItsFirstFrame) {
    pressTwoSecondsAfterAnOutageOf(kDownMs);
}

// While the server is down every member hears that the room lost it, the talker too, and each
// hears that it is back once its voice and its broker reach the new server.
TEST_F(VoiceEndToEnd, EveryMemberIsToldWhileTheServerIsAwayAndWhenItIsBack) {
    usePersonalLogins();
    Member& anna = talker("anna", tone(500, 60000));
    Member& bob = talker("bob");
    lobbyOf({&anna, &bob});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(anna.ask("talk", "talking"), "talking yes");
    ASSERT_TRUE(bob.waitForCallback("receiving 1 " + anna.address()));
    for (Member* m : {&anna, &bob}) {
        EXPECT_FALSE(m->callbacks().contains("reachable 0"));
    }

    stopServer();
    for (Member* m : {&anna, &bob}) {
        EXPECT_TRUE(m->waitForCallback("reachable 0"));
        EXPECT_FALSE(m->callbacks().contains("reachable 1"));
    }
    QThread::msleep(kDownMs);
    startServer();
    ASSERT_FALSE(HasFatalFailure());
    for (Member* m : {&anna, &bob}) {
        EXPECT_TRUE(m->waitForCallback("reachable 1"));
    }
    // Anna held the button throughout.
    EXPECT_TRUE(bob.waitForCallbackCount("receiving 1 " + anna.address(), 2));
    EXPECT_EQ(anna.ask("release", "released"), "released");
    for (Member* m : {&anna, &bob}) {
        const QStringList told = m->callbacks().filter("reachable");
        ASSERT_FALSE(told.isEmpty());
        EXPECT_EQ(told.first(), "reachable 0");
        EXPECT_EQ(told.last(), "reachable 1") << told.join('|').toStdString();
    }
}

} // namespace
