#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace tavmesh::platform::audio {

class Sound;

// Which way sound flows through a running device.
enum class Direction { None, Input, Output, Both };

constexpr bool hasInput(Direction d) { return d == Direction::Input || d == Direction::Both; }
constexpr bool hasOutput(Direction d) { return d == Direction::Output || d == Direction::Both; }
constexpr Direction directionOf(bool input, bool output) {
    return input ? (output ? Direction::Both : Direction::Input) : (output ? Direction::Output : Direction::None);
}
const char* directionName(Direction d);

// What a running device calls, on its own audio thread, in 8000 Hz A-law bytes (one byte a frame).
// Implementations take at most one short lock and never allocate.
class AudioIO {
public:
    virtual ~AudioIO() = default;
    // Captured bytes.
    virtual void captured(const std::uint8_t* alaw, std::size_t count) = 0;
    // Fills `count` bytes to play (silence where nothing is buffered).
    virtual void render(std::uint8_t* alaw, std::size_t count) = 0;
    // The same as linear samples, which is what a device plays; by default `render` decoded. An
    // AudioIO that mixes overrides it, so mixed voice is not companded twice.
    virtual void renderLinear(std::int16_t* pcm, std::size_t count);
};

// A sound device. `start` opens it in one direction and returns once it runs (false, with
// `lastError`, when it cannot); `stop` returns once no callback runs any more. Both are called under
// the caller's lock, never from a callback.
class AudioBackend {
public:
    using Factory = std::function<std::unique_ptr<AudioBackend>()>;

    virtual ~AudioBackend() = default;
    virtual bool start(Direction direction, AudioIO* io) = 0;
    virtual void stop() = 0;
    virtual Direction direction() const = 0;
    virtual QString lastError() const = 0;
    // Fire and forget: the sound is mixed into the output; a device started for input only while a
    // sound plays also opens its output, so the sound is heard.
    virtual void playSound(const Sound* sound) = 0;

    // The device of this process: $TAVMESH_AUDIO_DEVICE "fake" (the fake device, see
    // FakeAudioDevice::shared), "none" (no device), else the default sound card; or the factory a
    // test installed.
    static std::unique_ptr<AudioBackend> create();
    // Replaces the device for the rest of the process; an empty factory restores the default.
    static void setFactory(Factory factory);
    // Opens this process's device both ways and closes it again: null when it works, else why not.
    static QString check();

    static constexpr const char* kDeviceVariable = "TAVMESH_AUDIO_DEVICE";
};

// A device that is not there: every start fails.
class MissingAudioBackend : public AudioBackend {
public:
    explicit MissingAudioBackend(QString why) : why_(std::move(why)) {}
    bool start(Direction direction, AudioIO*) override { return direction == Direction::None; }
    void stop() override {}
    Direction direction() const override { return Direction::None; }
    QString lastError() const override { return why_; }
    void playSound(const Sound*) override {}

private:
    const QString why_;
};

} // namespace tavmesh::platform::audio
