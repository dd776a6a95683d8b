#include "app/model/VoiceMixer.h"
#include "platform/audio/ALaw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace sondrel {
namespace {

using tavmesh::platform::audio::ALaw;

std::vector<std::uint8_t> encoded(const std::vector<std::int16_t>& pcm) {
    std::vector<std::uint8_t> out(pcm.size());
    ALaw::encode(pcm.data(), out.data(), pcm.size());
    return out;
}

std::vector<std::int16_t> decoded(const std::vector<std::uint8_t>& alaw) {
    std::vector<std::int16_t> out(alaw.size());
    ALaw::decode(alaw.data(), out.data(), alaw.size());
    return out;
}

// A signal of n samples that walks through loud and quiet values of both signs.
std::vector<std::int16_t> signal(std::size_t n, int step, int offset) {
    std::vector<std::int16_t> s(n);
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = std::int16_t(((int(i) * step + offset) % 65536) - 32768);
    }
    return s;
}

TEST(VoiceMixerTest, TheMixIsTheSumClippedToSixteenBits) {
    const std::vector<std::int16_t> a{1000, -1000, 30000, -30000, 20000, 0, 32767, -32768};
    const std::vector<std::int16_t> b{2000, 500, 10000, -10000, -20000, 0, 32767, -32768};
    const std::vector<std::int16_t> c{0, 0, 0, 0, 0, 7, -1, 1};
    const std::int16_t* sources[] = {a.data(), b.data(), c.data()};
    std::vector<std::int16_t> out(a.size());
    VoiceMixer::mix(sources, 3, out.data(), qsizetype(out.size()));
    EXPECT_EQ(out, (std::vector<std::int16_t>{3000, -500, 32767, -32768, 0, 7, 32767, -32768}));
    VoiceMixer::mix(sources, 1, out.data(), qsizetype(out.size()));
    EXPECT_EQ(out, a);
}

// What the speaker gets over that many periods of 20 ms, as A-law bytes or linear samples.
std::vector<std::uint8_t> periods(VoiceMixer& mixer, int n) {
    std::vector<std::uint8_t> out(std::size_t(n) * 160);
    for (int k = 0; k < n; ++k) {
        mixer.render(out.data() + k * 160, 160);
    }
    return out;
}

std::vector<std::int16_t> linearPeriods(VoiceMixer& mixer, int n) {
    std::vector<std::int16_t> out(std::size_t(n) * 160);
    for (int k = 0; k < n; ++k) {
        mixer.renderLinear(out.data() + k * 160, 160);
    }
    return out;
}

TEST(VoiceMixerTest, OneTalkerPassesBitExactAndThenSilence) {
    std::vector<std::uint8_t> voice(500);
    for (std::size_t i = 0; i < voice.size(); ++i) {
        voice[i] = std::uint8_t(i * 7); // every code, more than once
    }
    VoiceMixer alaw;
    ASSERT_TRUE(alaw.add(QStringLiteral("bob"), voice.data(), qsizetype(voice.size())));
    const auto out = periods(alaw, 4);
    EXPECT_TRUE(std::equal(voice.begin(), voice.end(), out.begin()));
    EXPECT_TRUE(std::all_of(out.begin() + 500, out.end(), [](std::uint8_t b) { return b == VoiceMixer::kSilence; }));

    VoiceMixer linear;
    ASSERT_TRUE(linear.add(QStringLiteral("bob"), voice.data(), qsizetype(voice.size())));
    const auto pcm = linearPeriods(linear, 4);
    const auto expected = decoded(voice);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), pcm.begin()));
    EXPECT_EQ(pcm.back(), ALaw::decode(VoiceMixer::kSilence));
    EXPECT_EQ(linear.buffered(), 0);
}

TEST(VoiceMixerTest, TwoTalkersAreSummedInLinearWithClippingAndTakeNoLongerThanOne) {
    // Bob's 560 samples and Carl's 400, loud enough that their sum clips often.
    const auto bob = encoded(signal(560, 977, 11));
    const auto carl = encoded(signal(400, 3001, 40000));
    VoiceMixer mixer;
    ASSERT_TRUE(mixer.add(QStringLiteral("bob"), bob.data(), 320));
    ASSERT_TRUE(mixer.add(QStringLiteral("carl"), carl.data(), qsizetype(carl.size())));
    ASSERT_TRUE(mixer.add(QStringLiteral("bob"), bob.data() + 320, 240)); // in order, into Bob's ring
    EXPECT_EQ(mixer.talkers(), 2);
    EXPECT_EQ(mixer.buffered(), 560);

    const auto pcm = linearPeriods(mixer, 4);
    const auto b = decoded(bob);
    const auto c = decoded(carl);
    int clipped = 0;
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        int want = ALaw::decode(VoiceMixer::kSilence);
        if (i < 400) {
            want = std::clamp(int(b[i]) + int(c[i]), -32768, 32767);
            clipped += (want == 32767 || want == -32768) ? 1 : 0;
        } else if (i < 560) {
            want = b[i]; // Carl ended: Bob alone
        }
        ASSERT_EQ(pcm[i], want) << i;
    }
    EXPECT_GT(clipped, 20);
    // Both were taken at the speaker's pace: the overlap added no delay.
    EXPECT_EQ(mixer.buffered(), 0);
    EXPECT_EQ(mixer.talkers(), 0);

    // As A-law, the same mix companded once.
    VoiceMixer again;
    again.add(QStringLiteral("bob"), bob.data(), 400);
    again.add(QStringLiteral("carl"), carl.data(), 400);
    const auto alaw = periods(again, 2);
    for (std::size_t i = 0; i < alaw.size(); ++i) {
        ASSERT_EQ(alaw[i], ALaw::encode(std::int16_t(std::clamp(int(b[i]) + int(c[i]), -32768, 32767)))) << i;
    }
}

TEST(VoiceMixerTest, EachTalkerIsBoundedAndTheTalkersAreCounted) {
    VoiceMixer mixer;
    std::vector<std::uint8_t> lots(std::size_t(VoiceMixer::kTalkerBufferBytes + 10));
    for (std::size_t i = 0; i < lots.size(); ++i) {
        lots[i] = std::uint8_t(i);
    }
    ASSERT_TRUE(mixer.add(QStringLiteral("t0"), lots.data(), qsizetype(lots.size())));
    EXPECT_EQ(mixer.buffered(), VoiceMixer::kTalkerBufferBytes);
    std::uint8_t first = 0;
    mixer.render(&first, 1);
    EXPECT_EQ(first, std::uint8_t(10)) << "the oldest bytes gave way";

    for (int t = 1; t < VoiceMixer::kMaxTalkers; ++t) {
        const std::uint8_t b = 0x42;
        ASSERT_TRUE(mixer.add(QStringLiteral("t%1").arg(t), &b, 1));
    }
    EXPECT_EQ(mixer.talkers(), VoiceMixer::kMaxTalkers);
    const std::uint8_t b = 0x42;
    EXPECT_FALSE(mixer.add(QStringLiteral("one more"), &b, 1));
    // Once a talker's ring is played out (its lone byte a period after it came), a new talker takes it.
    periods(mixer, 1);
    EXPECT_FALSE(mixer.add(QStringLiteral("one more"), &b, 1));
    periods(mixer, 1);
    EXPECT_TRUE(mixer.add(QStringLiteral("one more"), &b, 1));
}

// Packets of one burst against the speaker's periods: "p" a packet comes, "r" the speaker takes a
// period. The packets come just before the periods they are due in (the phase the device's start
// happened to give), but for one, late by a little, after its period: the speaker has the frame
// held in reserve at the burst's start to play meanwhile, and every frame is played in turn.
TEST(VoiceMixerTest, APacketThatMissesItsPeriodLeavesNoGapInTheBurst) {
    for (const char* arrivals : {"prprprrpprprprpr", "prprprprrpprrpprpr", "rprprrppr"}) {
        VoiceMixer mixer;
        std::vector<std::uint8_t> said;
        std::vector<std::uint8_t> heard;
        for (const char* c = arrivals; *c != 0; ++c) {
            if (*c == 'p') {
                const std::vector<std::uint8_t> frame(160, std::uint8_t(0x10 + said.size() / 160));
                said.insert(said.end(), frame.begin(), frame.end());
                ASSERT_TRUE(mixer.add(QStringLiteral("bob"), frame.data(), 160));
            } else {
                const auto period = periods(mixer, 1);
                heard.insert(heard.end(), period.begin(), period.end());
            }
        }
        const auto rest = periods(mixer, 3);
        heard.insert(heard.end(), rest.begin(), rest.end());
        const auto first = std::find_if(heard.begin(), heard.end(), [](std::uint8_t b) { return b != VoiceMixer::kSilence; });
        ASSERT_GE(std::size_t(heard.end() - first), said.size()) << arrivals;
        EXPECT_TRUE(std::equal(said.begin(), said.end(), first)) << arrivals << ": a gap in the burst";
        EXPECT_LE(first - heard.begin(), 2 * 160) << arrivals << ": held back more than a period";
    }
}

// A burst of one frame is not held back for ever: it plays a period after it came.
TEST(VoiceMixerTest, ALoneFramePlaysOnePeriodLate) {
    VoiceMixer mixer;
    const std::vector<std::uint8_t> frame(160, 0x33);
    ASSERT_TRUE(mixer.add(QStringLiteral("bob"), frame.data(), 160));
    const auto heard = periods(mixer, 3);
    EXPECT_TRUE(std::all_of(heard.begin(), heard.begin() + 160, [](std::uint8_t b) { return b == VoiceMixer::kSilence; }));
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), heard.begin() + 160));
    EXPECT_EQ(mixer.talkers(), 0);
}

} // namespace
} // namespace sondrel
