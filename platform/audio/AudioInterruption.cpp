/*
 * Passes interruption notices to one registered listener, kept in a function-local static behind a
 * mutex.
 */
#include "platform/audio/AudioInterruption.h"

namespace tavmesh::platform::audio {

std::mutex& AudioInterruption::mutex() {
    static std::mutex m;
    return m;
}

AudioInterruption::Listener& AudioInterruption::listener() {
    static Listener l;
    return l;
}

void AudioInterruption::setListener(Listener listener) {
    std::lock_guard lock(mutex());
    AudioInterruption::listener() = std::move(listener);
}

void AudioInterruption::raise(bool began) {
    Listener copy;
    {
        std::lock_guard lock(mutex());
        // Calling a copy lets the listener call setListener without deadlocking.
        copy = listener();
    }
    if (copy) {
        copy(began);
    }
}

} // namespace tavmesh::platform::audio
