// Bursts heard by a newcomer and the members before it, each a room peer of its own: every frame of
// every burst in turn, with no silence slipped in between two of them, whatever the phase at which
// each listener's speaker takes its periods (set when it started, at its admission) falls against
// the talker's packets.
#include "tests/e2e/VoiceEndToEnd.h"

#include <QThread>
#include <gtest/gtest.h>

using namespace tavmesh;
using namespace tavmesh::test;

namespace {

constexpr int kBursts = 8;
constexpr int kSilenceMs = 600;
constexpr int kVoiceMs = 1000;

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
    constexpr qsizetype kUnit = audio::ALaw::kSampleRate * (kSilenceMs + kVoiceMs) / 1000;
    for (int b = 0; b < kBursts; ++b) {
        const qsizetype bobBefore = recording("bob").size();
        const qsizetype carlBefore = recording("carl").size();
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
        const QVector<std::int16_t> voice = said.mid(b * kUnit, kUnit);
        for (const auto& [name, before] : {std::pair{"bob", bobBefore}, std::pair{"carl", carlBefore}}) {
            const FrameMatch m = matchFrames(voice, recording(name).mid(before));
            EXPECT_EQ(m.voicedFrames, kVoiceMs / 20);
            EXPECT_EQ(m.found, m.voicedFrames) << name << ", burst " << b << ": frames lost";
            // A frame may be found a period of its tone off its place; a gap is a period of 20 ms.
            const qsizetype slipped = (m.last - m.first) - qsizetype(m.voicedFrames - 1) * kFrame;
            EXPECT_LT(std::abs(slipped), kFrame / 2)
                << name << ", burst " << b << ": " << slipped << " samples of silence inside the burst";
        }
    }
}

} // namespace
