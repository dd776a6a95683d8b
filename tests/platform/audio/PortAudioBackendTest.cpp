#include "platform/audio/PortAudioBackend.h"
#include "platform/audio/Sound.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tavmesh::platform::audio {
namespace {

struct CountingIO : AudioIO {
    std::atomic<std::size_t> captured_{0};
    std::atomic<std::size_t> rendered{0};
    void captured(const std::uint8_t*, std::size_t count) override { captured_ += count; }
    void render(std::uint8_t* alaw, std::size_t count) override {
        std::fill(alaw, alaw + count, std::uint8_t(0xd5));
        rendered += count;
    }
};

// The real sound card, when this machine has one. Without one, ALSA's null device stands in: an
// ALSA_CONFIG_PATH file that includes /usr/share/alsa/alsa.conf and sets "pcm.!default { type null }".
TEST(PortAudioBackendTest, RunsEachDirectionAndStopsSynchronously) {
    if (!PortAudioBackend::hasDevices()) {
        GTEST_SKIP() << "no sound device";
    }
    struct Case {
        Direction d;
        double rate; // 0: 8000 Hz when the device takes it
    };
    for (const Case c : {Case{Direction::Output, 0}, Case{Direction::Input, 0}, Case{Direction::Both, 0},
                         Case{Direction::Both, 48000}, Case{Direction::Both, 44100}}) {
        const Direction d = c.d;
        PortAudioBackend backend(c.rate);
        CountingIO io;
        if (!backend.start(d, &io)) {
            GTEST_SKIP() << "the sound device does not open: " << backend.lastError().toStdString();
        }
        backend.playSound(Sound::resource("comm_start"));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        backend.stop();
        const std::size_t captured = io.captured_.load();
        const std::size_t rendered = io.rendered.load();
        if (hasInput(d)) {
            EXPECT_GT(captured, 800u) << directionName(d) << " at " << backend.sampleRate();
        }
        if (hasOutput(d)) {
            EXPECT_GT(rendered, 800u) << directionName(d) << " at " << backend.sampleRate();
        }
        if (d == Direction::Both) {
            // Both ways in 8000 Hz bytes, whatever the device's rate: as much captured as rendered.
            EXPECT_NEAR(double(captured), double(rendered), double(rendered) * 0.02 + 400) << backend.sampleRate();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(io.captured_.load(), captured);
        EXPECT_EQ(io.rendered.load(), rendered);
    }
}

} // namespace
} // namespace tavmesh::platform::audio
