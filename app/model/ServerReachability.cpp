/*
 * Folds the two ways to the server into one state, kept under one mutex, and tells the callback
 * when that state flips.
 */
#include "app/model/ServerReachability.h"

namespace sondrel {

ServerReachability::ServerReachability(std::weak_ptr<RoomCallback> callback) : callback_(std::move(callback)) {}

void ServerReachability::set(Path path, bool reachable) {
    std::lock_guard lock(mutex_);
    const bool before = voice_ && broker_;
    (path == Path::Voice ? voice_ : broker_) = reachable;
    const bool now = voice_ && broker_;
    // With the voice already lost, losing the broker too changes nothing: false before, false now.
    if (now == before) {
        return;
    }
    if (const auto callback = callback_.lock()) {
        callback->serverReachable(now);
    }
}

bool ServerReachability::reachable() const {
    std::lock_guard lock(mutex_);
    return voice_ && broker_;
}

void ServerReachability::forget() {
    std::lock_guard lock(mutex_);
    callback_.reset();
}

} // namespace sondrel
