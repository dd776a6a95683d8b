#pragma once

#include <QString>
#include <functional>

namespace tavmesh::platform::audio {

// Keeps the sound libraries' own messages out of the terminal: probing a machine without a sound
// card, the ALSA, JACK and PortAudio libraries print dozens of lines to stderr. Their lines go to a
// sink instead (the application's log, at debug level); without a sink they are dropped.
//
// Threads: any. ALSA and JACK messages reach the sink on the thread that caused them; the lines of
// `quietly` after its call returned. Locks: `quietly` calls run one at a time (a leaf lock of its
// own); the sink is read under a lock of its own and called outside it.
class AudioLibraryMessages {
public:
    using Sink = std::function<void(const QString& line)>;

    // Routes ALSA's and JACK's messages to the sink; the first call installs the handlers.
    static void setSink(Sink sink);
    // Runs call with stderr captured: what it prints goes to the sink, except lines of this
    // process's own log (see LogSink), which still reach stderr.
    static void quietly(const std::function<void()>& call);
    // Hands one library line to the sink.
    static void deliver(const QString& line);
    // Lines longer than this are cut.
    static constexpr int kMaxLineBytes = 1024;

private:
    static void installHandlers();
};

} // namespace tavmesh::platform::audio
