// Talk started after tavmesh-server was killed and started again on its port over its data folder,
// by members who did not talk while it was down: nothing of what they say is lost to the restart.
#include "tests/e2e/VoiceEndToEnd.h"

#include <QElapsedTimer>
#include <QThread>
#include <gtest/gtest.h>

#include <tuple>

using namespace tavmesh;
using namespace tavmesh::test;

namespace {

constexpr int kSweepMs = 2000;
constexpr int kDownMs = 1000;
constexpr int kPressAfterReturnMs = 2000;

// Anna talked before the server went, Bob never did. Both press 2 s after the server's return, each
// with a sweep of their own, and each is heard whole by the other, from the first frame.
TEST_F(VoiceEndToEnd, APressTwoSecondsAfterARestartIsHeardFromItsFirstFrame) {
    usePersonalLogins();
    // 0.6 s of silence first: Anna's short talk before the restart takes only some of it.
    QVector<std::int16_t> annaSignal(4800 - 2400, 0);
    annaSignal += sweep(400, 3200, kSweepMs);
    const QVector<std::int16_t> bobSignal = sweep(300, 3300, kSweepMs);
    Member& anna = talker("anna", annaSignal);
    Member& bob = talker("bob", bobSignal);
    lobbyOf({&anna, &bob});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(anna.ask("talk", "talking"), "talking yes");
    ASSERT_TRUE(bob.waitForCallback("receiving 1 " + anna.address()));
    EXPECT_EQ(anna.ask("release", "released"), "released");

    stopServer();
    QThread::msleep(kDownMs);
    startServer();
    ASSERT_FALSE(HasFatalFailure());
    QThread::msleep(kPressAfterReturnMs);
    const qsizetype annaBefore = recording("anna").size();
    const qsizetype bobBefore = recording("bob").size();

    QElapsedTimer bobPressed;
    bobPressed.start();
    ASSERT_EQ(bob.ask("talk", "talking"), "talking yes");
    QElapsedTimer annaPressed;
    annaPressed.start();
    ASSERT_EQ(anna.ask("talk", "talking"), "talking yes");
    ASSERT_TRUE(anna.waitForCallback("receiving 1 " + bob.address())) << "bob not heard";
    const qint64 bobHeard = bobPressed.elapsed();
    ASSERT_TRUE(bob.waitForCallbackCount("receiving 1 " + anna.address(), 2)) << "anna not heard";
    std::fprintf(stderr, "heard after the press: bob %lld ms, anna %lld ms at most\n", static_cast<long long>(bobHeard),
                 static_cast<long long>(annaPressed.elapsed()));
    QThread::msleep(600 + kSweepMs + 300);
    EXPECT_EQ(bob.ask("release", "released"), "released");
    EXPECT_EQ(anna.ask("release", "released"), "released");
    ASSERT_TRUE(anna.waitForCallback("receiving 0"));
    ASSERT_TRUE(bob.waitForCallbackCount("receiving 0", 2));

    for (const auto& [listener, before, said, who] :
         {std::tuple{"anna", annaBefore, bobSignal, "bob"}, std::tuple{"bob", bobBefore, annaSignal, "anna"}}) {
        const FrameMatch m = matchFrames(alawRoundTrip(said), recording(listener).mid(before));
        std::fprintf(stderr, "%s: %d of %d frames heard\n", who, m.found, m.voicedFrames);
        EXPECT_EQ(m.voicedFrames, kSweepMs / 20) << who;
        EXPECT_EQ(m.found, m.voicedFrames) << "frames of " << who << "'s burst lost";
    }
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
