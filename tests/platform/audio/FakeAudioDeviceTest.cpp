/*
 * Drives a fake audio device in place of a sound card. A backend taken from the device calls the
 * RecordingIO for input and output, while the device keeps the microphone signal, the recording of
 * the speaker and the starts and stops. Created with false, it moves only when the test calls
 * tick(), 160 samples at a time, so results can be checked exactly. Created with true, it runs by
 * the clock, and its test allows a range.
 */
#include "platform/audio/ALaw.h"
#include "platform/audio/FakeAudioBackend.h"
#include "platform/audio/FakeAudioDevice.h"
#include "platform/audio/Sound.h"
#include "platform/audio/WavFile.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tavmesh::platform::audio {
namespace {

// Captures what the device hands over and renders a fixed byte.
struct RecordingIO : AudioIO {
    std::vector<std::uint8_t> captures;
    // Atomic because in real time the callback runs on another thread while the test reads the
    // count.
    std::atomic<int> renders{0};
    std::uint8_t play = ALaw::encode(1000);
    void captured(const std::uint8_t* alaw, std::size_t count) override { captures.insert(captures.end(), alaw, alaw + count); }
    void render(std::uint8_t* alaw, std::size_t count) override {
        ++renders;
        std::fill(alaw, alaw + count, play);
    }
};

TEST(FakeAudioDeviceTest, MicrophonePlaysTheSignalAndSpeakerRecordsWhatItIsGiven) {
    auto device = FakeAudioDevice::create(false);
    QVector<std::int16_t> signal;
    for (int i = 0; i < 200; ++i) {
        signal.append(std::int16_t(i * 100));
    }
    device->setSignal(signal);
    auto backend = device->backend();
    auto* fake = static_cast<FakeAudioBackend*>(backend.get());
    RecordingIO io;

    ASSERT_TRUE(backend->start(Direction::Both, &io));
    fake->tick();
    fake->tick();
    // Two ticks of 160 samples, one byte each: 200 from the signal and 120 of silence after it.
    ASSERT_EQ(io.captures.size(), 320u);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(io.captures[std::size_t(i)], ALaw::encode(std::int16_t(i * 100)));
    }
    EXPECT_EQ(io.captures[250], ALaw::encode(0)); // silence after the signal
    const auto recorded = device->recording();
    ASSERT_EQ(recorded.size(), 320);
    // The recording holds decoded samples, so 1000 comes back as 1008, the value A-law rounds it
    // to.
    EXPECT_EQ(recorded[0], ALaw::decode(io.play));

    // Input only: nothing is rendered or recorded.
    ASSERT_TRUE(backend->start(Direction::Input, &io));
    fake->tick();
    // Still the two calls from the first run.
    EXPECT_EQ(io.renders.load(), 2);
    EXPECT_EQ(device->recording().size(), 320);
    backend->stop();
    fake->tick(); // stopped: nothing runs
    // The 320 from before plus 160 from the one tick with input only.
    EXPECT_EQ(io.captures.size(), 480u);
    EXPECT_EQ(device->starts(), (QList<Direction>{Direction::Both, Direction::Input}));
    // Starting again while running counts as a stop of the first run; the explicit stop is the
    // second.
    EXPECT_EQ(device->stops(), 2);
}

TEST(FakeAudioDeviceTest, ASoundIsHeardAlsoWhileOnlyTheMicrophoneRuns) {
    auto device = FakeAudioDevice::create(false);
    auto backend = device->backend();
    auto* fake = static_cast<FakeAudioBackend*>(backend.get());
    RecordingIO io;
    const Sound sound(QVector<std::int16_t>(200, 500));
    ASSERT_TRUE(backend->start(Direction::Input, &io));
    backend->playSound(&sound);
    fake->tick();
    fake->tick();
    fake->tick(); // the sound is over: the speaker is closed again
    const auto recorded = device->recording();
    // The 200 samples need two ticks, and the rest of the second, from 200 to 319, is filled with
    // zeros. The third tick adds nothing.
    ASSERT_EQ(recorded.size(), 320);
    EXPECT_EQ(recorded[199], 500);
    EXPECT_EQ(recorded[200], 0);
    // The sound comes from the backend itself; with input only, the IO is never asked to render.
    EXPECT_EQ(io.renders.load(), 0);
}

TEST(FakeAudioDeviceTest, AFailingDeviceRefusesToStart) {
    auto device = FakeAudioDevice::create(false);
    device->setFailure("unplugged");
    auto backend = device->backend();
    RecordingIO io;
    EXPECT_FALSE(backend->start(Direction::Output, &io));
    EXPECT_EQ(backend->lastError(), "unplugged");
    // A refused start is not counted as a start.
    EXPECT_TRUE(device->starts().isEmpty());
}

TEST(FakeAudioDeviceTest, RealTimeTicksEveryTwentyMillisecondsIntoAValidFileAndStopsSynchronously) {
    QTemporaryDir dir;
    auto device = FakeAudioDevice::create(true);
    ASSERT_TRUE(device->setRecordFile(dir.filePath("out.wav")));
    auto backend = device->backend();
    RecordingIO io;
    ASSERT_TRUE(backend->start(Direction::Output, &io));
    std::this_thread::sleep_for(std::chrono::milliseconds(210));
    backend->stop();
    const int renders = io.renders.load();
    // About ten ticks of 20 ms fit into 210 ms; the wide range allows for a busy machine.
    EXPECT_GE(renders, 5);
    EXPECT_LE(renders, 13);
    // Long enough for three more ticks, so a thread still running after stop would be noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(io.renders.load(), renders); // no callback after stop
    const auto file = WavFile::read(dir.filePath("out.wav"));
    ASSERT_TRUE(file);
    // Each render adds 160 samples, which is 20 ms at 8000 samples a second; ten renders give
    // 1600.
    EXPECT_EQ(file->size(), renders * 160);
}

} // namespace
} // namespace tavmesh::platform::audio
