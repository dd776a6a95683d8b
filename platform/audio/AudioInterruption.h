#pragma once

#include <functional>
#include <mutex>

namespace tavmesh::platform::audio {

// The audio interruption of the process (another program taking the sound device, a call). The
// desktop has no such notice, so it is raised from outside: tests, or whoever learns of one.
// One listener: the audio unit that registered last.
//
// Threads: `raise` from any thread; the listener runs on it. Locks: a leaf mutex, not held while
// the listener runs.
class AudioInterruption {
public:
    using Listener = std::function<void(bool began)>;
    static void setListener(Listener listener);
    static void raise(bool began);

private:
    static std::mutex& mutex();
    static Listener& listener();
};

// The proximity sensor. A desktop has none: monitoring never starts, so the option stays a stored
// setting; tests drive the voice manager's handler directly.
class ProximitySensor {
public:
    // True when monitoring is on after the call.
    static bool startMonitoring() { return false; }
};

} // namespace tavmesh::platform::audio
