// Bursts heard by a newcomer and the members before it, each a room peer of its own: every frame of
// every burst in turn, with no silence slipped in between two of them, whatever the phase at which
// each listener's speaker takes its periods (set when it started, at its admission) falls against
// the talker's packets. A packet a few milliseconds late must not leave a gap; one the loaded
// machine held up longer than the frame the speaker keeps in reserve may, so a burst during which
// the machine held a thread of a member or of this process (the server's) up for more than
// kHeldUpMs is not judged, only shown.
#include "tests/e2e/StallWatch.h"
#include "tests/e2e/VoiceEndToEnd.h"

#include <QThread>
#include <gtest/gtest.h>

using namespace tavmesh;
using namespace tavmesh::test;

namespace {

constexpr int kBursts = 8;
constexpr int kSilenceMs = 600;
constexpr int kVoiceMs = 1000;
// The frame of 20 ms the speaker keeps in reserve at a burst's start.
constexpr double kHeldUpMs = 20;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// Under the sanitizers every thread runs many times slower and packets come tens of milliseconds
// apart without any one thread being held up: what is judged there is that every frame arrives, not
// whether a reserve of 20 ms covers the instrumented build's own jitter.
constexpr bool kJudgeGaps = false;
#else
constexpr bool kJudgeGaps = true;
#endif

// Each burst's part of the talker's signal: a pause (long enough for the start beep and for the
// press to land in it), then a second of its own stretch of one long sweep.
QVector<std::int16_t> burstSignal() {
    const QVector<std::int16_t> all = sweep(300, 3300, kBursts * kVoiceMs).mid(2400);
    constexpr qsizetype kVoice = audio::ALaw::kSampleRate * kVoiceMs / 1000;
    QVector<std::int16_t> s;
    for (int b = 0; b < kBursts; ++b) {
        s += QVector<std::int16_t>(audio::ALaw::kSampleRate * kSilenceMs / 1000, 0);
        s += all.mid(b * kVoice, kVoice);
    }
    return s;
}

TEST_F(VoiceEndToEnd, ANewcomerAndTheMembersBeforeItHearEveryBurstWithoutAGap) {
    const QVector<std::int16_t> signal = burstSignal();
    Member& anna = talker("anna", signal);
    Member& bob = talker("bob");
    Member& carl = talker("carl");
    lobbyOf({&anna, &bob, &carl});
    ASSERT_FALSE(HasFatalFailure());
    QThread::msleep(1000); // Carl was admitted a second before the first burst

    const QVector<std::int16_t> said = alawRoundTrip(signal);
    StallWatch stalls;
    constexpr qsizetype kUnit = audio::ALaw::kSampleRate * (kSilenceMs + kVoiceMs) / 1000;
    const QList<Member*> members{&anna, &bob, &carl};
    // The most any of them, or this process, was held up since the last ask.
    const auto heldUpMs = [&] {
        double most = stalls.takeLongestMs();
        for (Member* m : members) {
            most = std::max(most, m->ask("heldup", "heldup").section(' ', 1).toDouble());
        }
        return most;
    };
    int judged = 0;
    for (int b = 0; b < kBursts; ++b) {
        const qsizetype bobBefore = recording("bob").size();
        const qsizetype carlBefore = recording("carl").size();
        heldUpMs();
        ASSERT_EQ(anna.ask("talk", "talking"), "talking yes");
        // Held until the microphone has read this burst's voice: the next press falls in the pause.
        const qsizetype end = (b + 1) * kUnit;
        for (int wait = 0; qsizetype(captured(anna)) * kFrame < end; ++wait) {
            ASSERT_LT(wait, 500) << "the microphone stopped";
            QThread::msleep(10);
        }
        EXPECT_EQ(anna.ask("release", "released"), "released");
        for (Member* m : {&bob, &carl}) {
            ASSERT_TRUE(m->waitForCallbackCount("receiving 0", b + 1));
        }
        const double heldUp = heldUpMs();
        const QVector<std::int16_t> voice = said.mid(b * kUnit, kUnit);
        for (const auto& [name, before] : {std::pair{"bob", bobBefore}, std::pair{"carl", carlBefore}}) {
            const FrameMatch m = matchFrames(voice, recording(name).mid(before));
            // A frame may be found a period of its tone off its place; a gap is a period of 20 ms.
            const qsizetype slipped = (m.last - m.first) - qsizetype(m.voicedFrames - 1) * kFrame;
            std::fprintf(stderr, "burst %d, %s: %d of %d frames, %lld samples between the first and the last beyond theirs (held up %.1f ms)\n", b,
                         name, m.found, m.voicedFrames, static_cast<long long>(slipped), heldUp);
            EXPECT_EQ(m.voicedFrames, kVoiceMs / 20);
            if (heldUp > kHeldUpMs) {
                continue;
            }
            EXPECT_EQ(m.found, m.voicedFrames) << name << ", burst " << b << ": frames lost";
            EXPECT_TRUE(!kJudgeGaps || std::abs(slipped) < kFrame / 2)
                << name << ", burst " << b << ": " << slipped << " samples of silence inside the burst";
        }
        judged += heldUp > kHeldUpMs ? 0 : 1;
    }
    if (judged < kBursts / 2) {
        GTEST_SKIP() << "the machine held this process up in " << kBursts - judged << " of " << kBursts << " bursts";
    }
}

} // namespace
