// The voice path between members of real rooms, each a room peer of its own on the fake sound
// device, through tavmesh-server: the talker's microphone plays a tone sweep, each admitted
// listener's speaker records what it is given, and the recordings are compared with the sweep
// after its A-law round trip, frame by frame.
#include "tests/e2e/VoiceEndToEnd.h"

#include <QElapsedTimer>
#include <QThread>
#include <gtest/gtest.h>

using namespace tavmesh;
using namespace tavmesh::test;

namespace {

TEST_F(VoiceEndToEnd, ABurstReachesEveryAdmittedListenerWholeInOrderWithItsBeepsAndNobodyElse) {
    const QVector<std::int16_t> signal = sweep(300, 3000);
    Member& anna = talker("anna", signal);
    anna.enter("lobby", "answer admit");
    ASSERT_TRUE(anna.waitForCallback("join"));
    Member& bob = talker("bob");
    bob.enter("lobby");
    ASSERT_TRUE(bob.waitForCallback("join"));
    Member& carl = talker("carl");
    carl.enter("lobby");
    ASSERT_TRUE(carl.waitForCallback("join"));
    // The owner's own announcement and each admission: every listener is a destination.
    ASSERT_TRUE(anna.waitForCallbackCount("join", 3));
    // A newcomer waiting for the owner of the private room, never admitted.
    EXPECT_EQ(anna.ask("answer ask", "answer"), "answer ask");
    Member& dora = talker("dora", sweep(500, 2500));
    dora.enter("lobby");
    ASSERT_TRUE(anna.waitForCallback("ask " + dora.address()));
    const QStringList admitted{anna.address(), bob.address(), carl.address()};
    for (Member* m : {&anna, &bob, &carl}) {
        ASSERT_TRUE(m->waitForMembers(admitted));
    }

    EXPECT_EQ(anna.ask("talk", "talking"), "talking yes");
    for (Member* m : {&bob, &carl}) {
        EXPECT_TRUE(m->waitForCallback("receiving 1 " + anna.address()));
    }
    QThread::msleep(2600); // the sweep plays to its end
    EXPECT_EQ(anna.ask("release", "released"), "released");
    for (Member* m : {&bob, &carl}) {
        EXPECT_TRUE(m->waitForCallback("receiving 0"));
    }
    QThread::msleep(300); // the end beep plays out
    EXPECT_EQ(dora.ask("talk", "talking"), "talking no") << "no talking before admission";

    const QVector<std::int16_t> expected = alawRoundTrip(signal);
    const audio::Sound* start = audio::Sound::resource("comm_start");
    const audio::Sound* end = audio::Sound::resource("comm_end");
    ASSERT_TRUE(start && end);
    for (const char* name : {"bob", "carl"}) {
        const auto heard = recording(name);
        const FrameMatch m = matchFrames(expected, heard);
        EXPECT_EQ(m.voicedFrames, 100);
        EXPECT_EQ(m.found, m.voicedFrames) << name << ": frames missing or out of order";
        EXPECT_GT(m.worst, kMatch);
        const qsizetype startBeep = findSound(*start, heard, 0, m.first);
        const qsizetype endBeep = findSound(*end, heard, m.last, heard.size());
        EXPECT_GE(startBeep, 0) << name << ": no start beep before the voice";
        EXPECT_GE(endBeep, 0) << name << ": no end beep after the voice";
        if (endBeep >= 0) {
            // One second of silence (give or take a period) ends the burst.
            EXPECT_NEAR(double(endBeep - m.last) / 8000.0, 1.0 + 0.3, 0.35);
        }
    }
    dora.settle(100);
    EXPECT_TRUE(dora.callbacks().filter("receiving").isEmpty()) << dora.callbacks().join('|').toStdString();
    for (std::int16_t s : recording("dora")) {
        ASSERT_LT(std::abs(s), 64) << "dora heard something";
    }
    EXPECT_EQ(captured(dora), 0) << "the waiting member's microphone stayed off";

    // A listener who left hears nothing more.
    EXPECT_EQ(carl.ask("leave", "left"), "left");
    ASSERT_TRUE(anna.waitForMembers({anna.address(), bob.address()}));
    const qsizetype carlHeard = recording("carl").size();
    EXPECT_EQ(anna.ask("talk", "talking"), "talking yes");
    EXPECT_TRUE(bob.waitForCallbackCount("receiving 1 " + anna.address(), 2));
    QThread::msleep(500);
    EXPECT_EQ(anna.ask("release", "released"), "released");
    EXPECT_TRUE(bob.waitForCallbackCount("receiving 0", 2));
    carl.settle(300);
    EXPECT_EQ(carl.callbacks().count("receiving 1 " + anna.address()), 1);
    EXPECT_EQ(recording("carl").size(), carlHeard);
}

TEST_F(VoiceEndToEnd, LeavingARoomWhileTalkingTheNextRoomIsHeardAndNotCaptured) {
    const QVector<std::int16_t> signal = sweep(400, 2800);
    Member& anna = talker("anna");
    anna.enter("lobby", "answer admit");
    ASSERT_TRUE(anna.waitForCallback("join"));
    Member& bob = talker("bob", signal);
    bob.enter("lobby");
    ASSERT_TRUE(bob.waitForCallback("join"));
    ASSERT_TRUE(anna.waitForCallbackCount("join", 2));
    EXPECT_EQ(anna.ask("talk", "talking"), "talking yes");
    QThread::msleep(300);

    // Leaves the lobby while talking (its owner: the lobby closes) and opens the hall.
    const QString opened = anna.ask("open hall", "open");
    ASSERT_TRUE(opened.startsWith("opened owner")) << opened.toStdString();
    const QString annaInHall = opened.section(' ', 2);
    ASSERT_TRUE(anna.waitForCallbackCount("join", 3)) << "its own announcement in the hall";
    const int before = captured(anna);
    ASSERT_TRUE(bob.waitForCallback("close"));
    const QString bobOpened = bob.ask("open hall", "open");
    ASSERT_TRUE(bobOpened.startsWith("opened joiner")) << bobOpened.toStdString();
    const QString bobInHall = bobOpened.section(' ', 2);
    ASSERT_TRUE(bob.waitForCallbackCount("join", 2));
    ASSERT_TRUE(bob.waitForMembers({annaInHall, bobInHall}));

    EXPECT_EQ(bob.ask("talk", "talking"), "talking yes");
    EXPECT_TRUE(anna.waitForCallback("receiving 1 " + bobInHall));
    QThread::msleep(2600);
    EXPECT_EQ(bob.ask("release", "released"), "released");
    EXPECT_TRUE(anna.waitForCallback("receiving 0"));

    const FrameMatch m = matchFrames(alawRoundTrip(signal), recording("anna"));
    EXPECT_EQ(m.voicedFrames, 100);
    EXPECT_EQ(m.found, m.voicedFrames);
    EXPECT_EQ(captured(anna), before) << "the microphone stayed off";
}

TEST_F(VoiceEndToEnd, TwoMembersTalkingAtOnceAreHeardMixedWithoutAddedDelayAndBothShown) {
    constexpr double kLow = 500;
    constexpr double kHigh = 2000;
    constexpr int kToneMs = 2000;
    Member& anna = talker("anna", tone(kLow, kToneMs));
    Member& bob = talker("bob", tone(kHigh, kToneMs));
    Member& carl = talker("carl");
    lobbyOf({&anna, &bob, &carl});
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_EQ(anna.ask("talk", "talking"), "talking yes");
    EXPECT_EQ(bob.ask("talk", "talking"), "talking yes");
    EXPECT_TRUE(carl.waitForCallback("receiving 1 " + anna.address()));
    EXPECT_TRUE(carl.waitForCallback("receiving 1 " + bob.address()));
    QThread::msleep(kToneMs + 600);
    EXPECT_EQ(anna.ask("release", "released"), "released");
    EXPECT_EQ(bob.ask("release", "released"), "released");
    EXPECT_TRUE(carl.waitForCallback("receiving 0"));
    QThread::msleep(300);

    // Carl's speaker, in 10 ms windows: which of the two tones each holds.
    const auto heard = recording("carl");
    constexpr qsizetype kWindow = 80;
    constexpr double kPresent = 2000; // of the tones' 6000
    QList<int> low, high;
    for (qsizetype p = 0; p + kWindow <= heard.size(); p += kWindow) {
        low.append(amplitudeAt(heard.constData() + p, kWindow, kLow) > kPresent);
        high.append(amplitudeAt(heard.constData() + p, kWindow, kHigh) > kPresent);
    }
    const qsizetype first = std::min(low.indexOf(1), high.indexOf(1));
    const qsizetype last = std::max(low.lastIndexOf(1), high.lastIndexOf(1));
    ASSERT_GE(first, 0) << "nothing heard";
    // Side by side, the two bursts take the time of one; queued one after the other they took both.
    const double seconds = double(last - first + 1) * kWindow / audio::ALaw::kSampleRate;
    EXPECT_LT(seconds, kToneMs / 1000.0 + 0.5);
    EXPECT_GT(seconds, kToneMs / 1000.0 - 0.3);
    // Away from the edges (where one talker started or ended a little before the other), every
    // window holds both voices: mixed, not taking turns packet by packet.
    int both = 0, windows = 0;
    for (qsizetype w = first + 30; w <= last - 30; ++w) {
        ++windows;
        both += low[w] && high[w];
    }
    ASSERT_GT(windows, 100);
    EXPECT_GE(double(both) / windows, 0.97) << both << " of " << windows << " windows hold both talkers";
}

// The server killed while a member talks and started again on its port over the same data folder:
// with both members still in the room, each is heard by the other again. How soon is printed (the
// aim is within 10 s of the server's return); the waits allow for a slow machine.
TEST_F(VoiceEndToEnd, AfterTheServerRestartsMidTalkEachMemberIsHeardAgain) {
    constexpr double kAnnaTone = 500;
    constexpr double kBobTone = 2000;
    constexpr int kToneMs = 60000;
    usePersonalLogins();
    Member& anna = talker("anna", tone(kAnnaTone, kToneMs));
    Member& bob = talker("bob", tone(kBobTone, kToneMs));
    lobbyOf({&anna, &bob});
    ASSERT_FALSE(HasFatalFailure());

    // Each has talked once: both senders hold a stream the old server gave them.
    EXPECT_EQ(bob.ask("talk", "talking"), "talking yes");
    ASSERT_TRUE(anna.waitForCallback("receiving 1 " + bob.address()));
    EXPECT_EQ(bob.ask("release", "released"), "released");
    ASSERT_TRUE(anna.waitForCallback("receiving 0"));
    EXPECT_EQ(anna.ask("talk", "talking"), "talking yes");
    ASSERT_TRUE(bob.waitForCallback("receiving 1 " + anna.address()));
    QThread::msleep(500);

    stopServer();
    ASSERT_TRUE(bob.waitForCallback("receiving 0")) << "the listener notices the silence";
    const qsizetype bobBefore = recording("bob").size();
    const qsizetype annaBefore = recording("anna").size();
    QThread::msleep(1000);
    startServer();
    ASSERT_FALSE(HasFatalFailure());
    QElapsedTimer sinceReturn;
    sinceReturn.start();

    // Anna held the button all along.
    ASSERT_TRUE(bob.waitForCallbackCount("receiving 1 " + anna.address(), 2)) << "anna not heard again";
    const qint64 annaBack = sinceReturn.elapsed();
    std::fprintf(stderr, "anna heard again %lld ms after the server's return\n", static_cast<long long>(annaBack));
    QThread::msleep(1000);
    EXPECT_EQ(anna.ask("release", "released"), "released");
    ASSERT_TRUE(bob.waitForCallbackCount("receiving 0", 2));

    // Bob's turn, his old stream refused by the new server.
    EXPECT_EQ(bob.ask("talk", "talking"), "talking yes");
    ASSERT_TRUE(anna.waitForCallbackCount("receiving 1 " + bob.address(), 2)) << "bob not heard again";
    const qint64 bobBack = sinceReturn.elapsed();
    std::fprintf(stderr, "bob heard again %lld ms after the server's return\n", static_cast<long long>(bobBack));
    QThread::msleep(1000);
    EXPECT_EQ(bob.ask("release", "released"), "released");
    ASSERT_TRUE(anna.waitForCallbackCount("receiving 0", 2));
    QThread::msleep(300);

    // 10 ms windows holding the other's tone after the restart: about the second each talked on
    // (Bob's burst begins with what his short first one left of his signal's 300 ms of silence).
    const auto windowsOf = [](const QVector<std::int16_t>& heard, qsizetype from, double frequency) {
        int held = 0;
        for (qsizetype p = from; p + 80 <= heard.size(); p += 80) {
            held += amplitudeAt(heard.constData() + p, 80, frequency) > 2000;
        }
        return held;
    };
    EXPECT_GT(windowsOf(recording("bob"), bobBefore, kAnnaTone), 80) << "bob heard anna after the restart";
    EXPECT_GT(windowsOf(recording("anna"), annaBefore, kBobTone), 60) << "anna heard bob after the restart";
    EXPECT_EQ(anna.members().size(), 2);
    EXPECT_EQ(bob.members().size(), 2);
}

} // namespace
