#pragma once

#include <QString>
#include <QVector>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tavmesh::platform::audio {

// A short sound (a beep) as 8000 Hz 16-bit samples. Sounds are loaded once and live for the rest of
// the process, so an audio callback may hold a plain pointer to one.
class Sound {
public:
    explicit Sound(QVector<std::int16_t> samples) : samples_(std::move(samples)) {}
    const std::int16_t* data() const { return samples_.constData(); }
    std::size_t size() const { return std::size_t(samples_.size()); }

    // The resource "<name>.wav" (platform::Paths::resourcePath), loaded on first use; null when it
    // is missing or unreadable. Any thread.
    static const Sound* resource(const QString& name);

private:
    const QVector<std::int16_t> samples_;
};

// One sound at a time mixed into an output: the newest request replaces the one playing. `play` is
// called from any thread, `mixInto` from the audio callback; neither locks nor allocates.
class SoundMixer {
public:
    void play(const Sound* sound) {
        position_.store(0, std::memory_order_relaxed);
        sound_.store(sound, std::memory_order_release);
    }
    bool isPlaying() const { return sound_.load(std::memory_order_acquire) != nullptr; }
    // Adds the next samples of the sound to `out`, saturating; the sound ends by itself.
    void mixInto(std::int16_t* out, std::size_t count);
    void clear() { sound_.store(nullptr, std::memory_order_release); }

private:
    std::atomic<const Sound*> sound_{nullptr};
    std::atomic<std::size_t> position_{0};
};

} // namespace tavmesh::platform::audio
