/*
 * Checks the parts of the sound path that need no device: WAV files written and read back, beeps
 * looked up by name, a beep mixed into a buffer that already holds samples, and sample rates
 * converted up and down. The inputs are small known samples or a computed sine, so the results are
 * compared with exact numbers or within a stated error.
 */
#include "platform/Paths.h"
#include "platform/audio/Resampler.h"
#include "platform/audio/Sound.h"
#include "platform/audio/WavFile.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>

namespace tavmesh::platform::audio {
namespace {

TEST(WavFileTest, WritesAndReadsBackAndRefusesOtherLayouts) {
    QTemporaryDir dir;
    const QString path = dir.filePath("a.wav");
    const QVector<std::int16_t> samples{0, 1, -1, 32767, -32768, 1234};
    ASSERT_TRUE(WavFile::write(path, samples));
    EXPECT_EQ(WavFile::read(path), samples);

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    bytes[24] = char(0x44); // 44100 Hz
    bytes[25] = char(0xac);
    // readAll leaves the position at the end of the file; without the seek the changed bytes would
    // be appended and the old header would stay in front.
    file.seek(0);
    file.write(bytes);
    file.close();
    EXPECT_FALSE(WavFile::read(path));
    EXPECT_FALSE(WavFile::read(dir.filePath("missing.wav")));

    QFile truncated(dir.filePath("t.wav"));
    ASSERT_TRUE(truncated.open(QIODevice::WriteOnly));
    truncated.write(bytes.left(40));
    truncated.close();
    EXPECT_FALSE(WavFile::read(dir.filePath("t.wav")));
}

TEST(SoundTest, TheBeepsAreResourcesAndAMissingOneIsNothing) {
    const Sound* start = Sound::resource("comm_start");
    const Sound* end = Sound::resource("comm_end");
    ASSERT_NE(start, nullptr);
    ASSERT_NE(end, nullptr);
    EXPECT_GT(start->size(), 800u);
    EXPECT_EQ(Sound::resource("comm_start"), start); // loaded once
    EXPECT_EQ(Sound::resource("no_such_sound"), nullptr);
}

TEST(SoundMixerTest, MixesSaturatingThenEndsByItself) {
    const Sound sound(QVector<std::int16_t>{30000, 30000, -30000, 5});
    SoundMixer mixer;
    std::int16_t out[3] = {10000, 0, -10000};
    mixer.play(&sound);
    // The sound is added to what the buffer holds: 10000 + 30000 = 40000 clamps to 32767, and
    // -10000 - 30000 clamps to -32768. Three of its four samples are used, so it is still playing.
    mixer.mixInto(out, 3);
    EXPECT_EQ(out[0], 32767);
    EXPECT_EQ(out[1], 30000);
    EXPECT_EQ(out[2], -32768);
    EXPECT_TRUE(mixer.isPlaying());
    std::int16_t rest[3] = {1, 1, 1};
    // Only the sample 5 is left: 1 + 5 = 6, and the places after it keep their value.
    mixer.mixInto(rest, 3);
    EXPECT_EQ(rest[0], 6);
    EXPECT_EQ(rest[1], 1);
    EXPECT_FALSE(mixer.isPlaying());
}

TEST(ResamplerTest, KeepsTheToneAndTheRateAcrossCalls) {
    struct Case {
        double from;
        double to;
    };
    for (const Case c : {Case{48000, 8000}, Case{8000, 48000}, Case{44100, 8000}, Case{8000, 44100}}) {
        Resampler resampler(c.from, c.to);
        std::vector<std::int16_t> out(100000);
        std::size_t produced = 0;
        const int seconds = 1;
        const int total = int(c.from) * seconds;
        std::vector<std::int16_t> in(static_cast<std::size_t>(total));
        for (int i = 0; i < total; ++i) {
            in[std::size_t(i)] = std::int16_t(10000 * std::sin(2 * M_PI * 400 * i / c.from));
        }
        // The resampler has to carry its position from one push to the next, or each 333-sample
        // seam would show up as an error in the tone.
        for (int at = 0; at < total; at += 333) { // uneven calls, as a device makes them
            const int n = std::min(333, total - at);
            produced += resampler.push(in.data() + at, std::size_t(n), out.data() + produced, out.size() - produced);
        }
        EXPECT_NEAR(double(produced), c.to * seconds, 8) << c.from << " -> " << c.to;
        double worst = 0;
        // No delay is allowed for: at 8000 Hz the 400 Hz tone moves by up to about 3142 per
        // sample, so a shift of an eighth of a sample already comes close to the limit of 400.
        for (std::size_t k = 10; k < produced; ++k) {
            const double want = 10000 * std::sin(2 * M_PI * 400 * double(k) / c.to);
            worst = std::max(worst, std::abs(out[k] - want));
        }
        EXPECT_LT(worst, 400) << c.from << " -> " << c.to;
    }
}

} // namespace
} // namespace tavmesh::platform::audio
