#pragma once

#include "app/model/RoomCallback.h"

#include <memory>
#include <mutex>

namespace sondrel {

// Whether a room's ways to the server reach it: its voice streams and its broker. The room's
// callback hears each change of the whole: lost as soon as one way lost the server, back once
// every way reaches it again. A room starts with both reaching it.
//
// Threads: set from any thread (the voice manager's, the notifier's). Locks: a leaf mutex, held
// while the callback is told, so that reports keep the order of the changes (a callback only
// hands them over).
class ServerReachability {
public:
    enum class Path { Voice, Broker };

    explicit ServerReachability(std::weak_ptr<RoomCallback> callback);

    void set(Path path, bool reachable);
    bool reachable() const;
    // Nothing is told from now on (the room was torn down).
    void forget();

private:
    mutable std::mutex mutex_;
    std::weak_ptr<RoomCallback> callback_;
    bool voice_ = true;
    bool broker_ = true;
};

} // namespace sondrel
