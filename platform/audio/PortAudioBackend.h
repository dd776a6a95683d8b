#pragma once

#include "platform/audio/AudioBackend.h"
#include "platform/audio/Resampler.h"
#include "platform/audio/Sound.h"

#include <memory>
#include <vector>

namespace tavmesh::platform::audio {

// The default sound card through PortAudio: 16-bit mono at 8000 Hz when the device takes it, else
// at the device's own rate with conversion in the callback; A-law conversion in the callback too.
//
// Threads: PortAudio's callback thread runs `process`; start and stop run on the caller's thread
// and return once the stream runs or has stopped (Pa_StopStream waits for the callback). Locks:
// none of its own; the callback takes only what its AudioIO takes.
class PortAudioBackend : public AudioBackend {
public:
    PortAudioBackend() = default;
    // Opens the device at that rate instead of trying 8000 Hz first (the conversion path, for tests).
    explicit PortAudioBackend(double deviceRate) : forcedRate_(deviceRate) {}
    ~PortAudioBackend() override;

    bool start(Direction direction, AudioIO* io) override;
    void stop() override;
    Direction direction() const override { return direction_; }
    QString lastError() const override { return error_; }
    void playSound(const Sound* sound) override { mixer_.play(sound); }

    // True when the host has a default input and a default output device.
    static bool hasDevices();
    // The rate the running stream uses.
    double sampleRate() const { return rate_; }

private:
    static int callback(const void* input, void* output, unsigned long frames, const void* timeInfo,
                        unsigned long statusFlags, void* user);
    void process(const std::int16_t* input, std::int16_t* output, std::size_t frames);
    void fillOutput(std::int16_t* output, std::size_t frames);

    Direction direction_ = Direction::None;
    AudioIO* io_ = nullptr;
    void* stream_ = nullptr;
    QString error_;
    SoundMixer mixer_;
    double rate_ = 8000.0;
    double forcedRate_ = 0;
    bool renders_ = false;
    // Made at start, sized for the largest callback; the callback only uses them.
    std::unique_ptr<Resampler> down_;
    std::unique_ptr<Resampler> up_;
    std::vector<std::int16_t> pcm8k_;
    std::vector<std::uint8_t> alaw_;
    std::vector<std::int16_t> fifo_; // device-rate samples to play, in order
    std::size_t fifoFill_ = 0;
};

} // namespace tavmesh::platform::audio
