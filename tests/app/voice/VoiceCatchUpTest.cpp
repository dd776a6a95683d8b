// A listener that fell behind its talker: what the talker said while the server was away arrives
// at once, then the talk goes on live, one packet a period. The speaker's side catches up.
#include "app/model/StreamingManager.h"
#include "app/model/VoiceMixer.h"
#include "platform/audio/ALaw.h"
#include "platform/audio/Sound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace sondrel {
namespace {

using tavmesh::platform::audio::ALaw;
using tavmesh::platform::audio::Sound;

constexpr qsizetype kFrame = VoiceRing::kFrameBytes;

// A talker's voice: a steady tone, frame after frame, continuous across frames.
struct Talker {
    double frequency = 440;
    qsizetype said = 0;
    std::vector<std::uint8_t> all;
    std::vector<std::uint8_t> next(int frames = 1, bool quiet = false) {
        std::vector<std::uint8_t> out;
        for (qsizetype i = 0; i < frames * kFrame; ++i, ++said) {
            const double v = quiet ? 0 : 8000 * std::sin(2 * M_PI * frequency * double(said) / 8000);
            out.push_back(ALaw::encode(std::int16_t(v)));
        }
        all.insert(all.end(), out.begin(), out.end());
        return out;
    }
};

struct Listener {
    VoiceMixer mixer;
    std::vector<std::int16_t> heard;
    std::vector<qsizetype> bufferedAfter;
    void add(const std::vector<std::uint8_t>& bytes) {
        ASSERT_TRUE(mixer.add(QStringLiteral("anna"), bytes.data(), qsizetype(bytes.size())));
    }
    void period() {
        std::int16_t pcm[kFrame];
        mixer.renderLinear(pcm, kFrame);
        heard.insert(heard.end(), pcm, pcm + kFrame);
        bufferedAfter.push_back(mixer.buffered());
    }
    // The talk goes on live: a packet, then the period that plays.
    void live(Talker& talker, int periods) {
        for (int k = 0; k < periods; ++k) {
            add(talker.next());
            period();
        }
    }
};

std::vector<std::int16_t> decoded(const std::vector<std::uint8_t>& alaw, qsizetype from, qsizetype count) {
    std::vector<std::int16_t> out(static_cast<std::size_t>(count));
    ALaw::decode(alaw.data() + from, out.data(), std::size_t(count));
    return out;
}

qsizetype largestStep(const std::vector<std::int16_t>& s) {
    qsizetype most = 0;
    for (std::size_t i = 1; i < s.size(); ++i) {
        most = std::max<qsizetype>(most, std::abs(int(s[i]) - int(s[i - 1])));
    }
    return most;
}

// A second of voice at once: its first half second (the window it must stay for) is played whole,
// then it is cut back to the reserve in one splice, in phase, so the tone goes on without a click.
TEST(VoiceCatchUpTest, ABacklogOfVoiceThatStaysIsCutBackInOneSpliceAfterItsFirstFramesWereHeard) {
    Talker anna;
    Listener bob;
    bob.add(anna.next(50));
    bob.live(anna, 150);

    const qsizetype window = VoiceRing::kCatchUpWindowBytes;
    const auto firstHalfSecond = decoded(anna.all, 0, window);
    EXPECT_TRUE(std::equal(firstHalfSecond.begin(), firstHalfSecond.end(), bob.heard.begin())) << "the first frames";
    for (std::size_t k = std::size_t(window / kFrame); k < bob.bufferedAfter.size(); ++k) {
        // The cut lands within the splice's search of where it was aimed.
        ASSERT_LE(bob.bufferedAfter[k], VoiceRing::kReserveBytes + VoiceRing::kSpliceSearchBytes)
            << "still behind at period " << k;
    }
    const auto tone = decoded(anna.all, 0, qsizetype(anna.all.size()));
    EXPECT_LE(largestStep(bob.heard), largestStep(tone) * 5 / 4) << "a jump at the splice";
    // What was heard last is what was said last but for what the ring holds.
    const auto lastSaid = decoded(anna.all, qsizetype(anna.all.size()) - bob.bufferedAfter.back() - kFrame, kFrame);
    EXPECT_TRUE(std::equal(lastSaid.begin(), lastSaid.end(), bob.heard.end() - kFrame));
}

// Voice a little behind (here 100 ms beyond the reserve, less than kBehindBytes) is played whole.
TEST(VoiceCatchUpTest, VoiceALittleBehindIsNotCut) {
    Talker anna;
    Listener bob;
    bob.add(anna.next(6));
    bob.live(anna, 100);
    const auto said = decoded(anna.all, 0, qsizetype(bob.heard.size()));
    EXPECT_TRUE(std::equal(said.begin(), said.end(), bob.heard.begin()));
    EXPECT_EQ(bob.bufferedAfter.back(), VoiceRing::kReserveBytes + 5 * kFrame);
}

// A pause that waited with the voice behind it (the talker's first frames held up, then sent at
// once): the burst's lead-in plays as it came, for the start beep to play over it, then the rest of
// the pause is skipped and the voice is heard at once, every frame of it.
TEST(VoiceCatchUpTest, APauseThatCameWithItsVoicePlaysItsLeadInThenIsSkippedAndTheVoiceIsWhole) {
    Talker anna;
    Listener bob;
    std::vector<std::uint8_t> waited = anna.next(20, true);
    const qsizetype voiceFrom = qsizetype(anna.all.size());
    const auto voice = anna.next(2);
    waited.insert(waited.end(), voice.begin(), voice.end());
    bob.add(waited);
    bob.live(anna, 50);

    const qsizetype leadIn = VoiceRing::kLeadInBytes;
    const auto pause = decoded(anna.all, 0, leadIn);
    EXPECT_TRUE(std::equal(pause.begin(), pause.end(), bob.heard.begin())) << "the lead-in";
    // Up to the end of the first window, where what stays behind is cut back.
    const auto said = decoded(anna.all, voiceFrom, VoiceRing::kCatchUpWindowBytes - leadIn);
    EXPECT_TRUE(std::equal(said.begin(), said.end(), bob.heard.begin() + leadIn)) << "the voice after the lead-in";

    const Sound* beep = Sound::resource(QLatin1String(StreamingManager::kStartBeep));
    ASSERT_NE(beep, nullptr);
    EXPECT_LE(qsizetype(beep->size()), leadIn) << "the start beep ends within the lead-in";
}

} // namespace
} // namespace sondrel
