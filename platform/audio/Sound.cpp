/*
 * Loads named sounds once into a process-wide table and mixes the current one into audio output.
 * `resource` hands out plain pointers into that table; `mixInto` takes such a pointer from the
 * atomics it shares with `play` and advances the position chunk by chunk.
 */
#include "platform/audio/Sound.h"

#include "platform/Paths.h"
#include "platform/audio/WavFile.h"

#include <QHash>
#include <algorithm>
#include <memory>
#include <mutex>

namespace tavmesh::platform::audio {

const Sound* Sound::resource(const QString& name) {
    static std::mutex mutex;
    static QHash<QString, std::shared_ptr<const Sound>> loaded; // never emptied: callbacks hold pointers
    // Held while the file is read too, so two threads asking for one name cannot both load it.
    std::lock_guard lock(mutex);
    const auto found = loaded.constFind(name);
    if (found != loaded.constEnd()) {
        return found->get();
    }
    const QString path = Paths::resourcePath(name, QStringLiteral("wav"));
    if (path.isEmpty()) {
        return nullptr;
    }
    auto samples = WavFile::read(path);
    // Failures are not remembered; the next request looks for the file again.
    if (!samples) {
        return nullptr;
    }
    auto sound = std::make_shared<const Sound>(std::move(*samples));
    loaded.insert(name, sound);
    return sound.get();
}

void SoundMixer::mixInto(std::int16_t* out, std::size_t count) {
    const Sound* sound = sound_.load(std::memory_order_acquire);
    if (sound == nullptr) {
        return;
    }
    const std::size_t from = position_.load(std::memory_order_relaxed);
    const std::size_t n = from >= sound->size() ? 0 : std::min(count, sound->size() - from);
    for (std::size_t i = 0; i < n; ++i) {
        // Summed as int and then limited: 30000 + 10000 gives 32767 instead of wrapping to a
        // negative sample.
        out[i] = std::int16_t(std::clamp(int(out[i]) + int(sound->data()[from + i]), -32768, 32767));
    }
    position_.store(from + n, std::memory_order_relaxed);
    if (from + n >= sound->size()) {
        // Empties the slot only if it still holds this sound, so a different one requested during
        // the mixing is not cleared.
        const Sound* expected = sound;
        sound_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    }
}

} // namespace tavmesh::platform::audio
