#pragma once

#include "platform/runloop/RunLoop.h"

#include <chrono>
#include <functional>

namespace tavmesh::test {

// Runs the calling thread's run loop until done() holds or the time is up; answers done().
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    return platform::RunLoop::current()->runUntil(done, platform::RunLoop::Clock::now() + timeout);
}

} // namespace tavmesh::test
