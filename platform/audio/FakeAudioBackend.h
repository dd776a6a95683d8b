#pragma once

#include "platform/audio/AudioBackend.h"
#include "platform/audio/Sound.h"

#include <atomic>
#include <memory>
#include <thread>

namespace tavmesh::platform::audio {

class FakeAudioDevice;

// A backend on the fake device: each period reads the microphone into `captured` and records what
// `render` gives (plus the sound playing) on the speaker.
class FakeAudioBackend : public AudioBackend {
public:
    explicit FakeAudioBackend(std::shared_ptr<FakeAudioDevice> device);
    ~FakeAudioBackend() override;

    bool start(Direction direction, AudioIO* io) override;
    void stop() override;
    Direction direction() const override { return direction_.load(); }
    QString lastError() const override { return error_; }
    void playSound(const Sound* sound) override { mixer_.play(sound); }

    // One 20 ms period, on the calling thread (devices that do not tick by themselves).
    void tick();

private:
    void period();

    const std::shared_ptr<FakeAudioDevice> device_;
    std::atomic<Direction> direction_{Direction::None};
    AudioIO* io_ = nullptr;
    QString error_;
    SoundMixer mixer_;
    std::atomic<bool> running_{false};
    std::thread ticker_;
};

} // namespace tavmesh::platform::audio
