// Talk started after tavmesh-server was killed and started again on its port over its data folder,
// by members who did not talk while it was down: nothing of what they say is lost to the restart,
// however long the server was away.
#pragma once

#include "tests/e2e/VoiceEndToEnd.h"

#include <QElapsedTimer>
#include <QThread>
#include <gtest/gtest.h>


namespace tavmesh::test {

class PressAfterRestart : public VoiceEndToEnd {
protected:
    static constexpr int kSweepMs = 2000;
    static constexpr int kPressAfterReturnMs = 2000;

    // Anna talked before the server went, Bob never did. Both press 2 s after the server's return,
    // each with a sweep of their own, and each is heard whole by the other, from the first frame.
    void pressTwoSecondsAfterAnOutageOf(int downMs) {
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
        QThread::msleep(downMs);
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
        std::fprintf(stderr, "heard after the press: bob %lld ms, anna %lld ms at most\n",
                     static_cast<long long>(bobHeard), static_cast<long long>(annaPressed.elapsed()));
        QThread::msleep(600 + kSweepMs + 300);
        EXPECT_EQ(bob.ask("release", "released"), "released");
        EXPECT_EQ(anna.ask("release", "released"), "released");
        ASSERT_TRUE(anna.waitForCallback("receiving 0"));
        ASSERT_TRUE(bob.waitForCallbackCount("receiving 0", 2));

        expectHeardWhole("anna", annaBefore, bobSignal, "bob", kSweepMs);
        expectHeardWhole("bob", bobBefore, annaSignal, "anna", kSweepMs);
    }
};

} // namespace tavmesh::test
