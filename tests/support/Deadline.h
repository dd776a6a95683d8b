#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tavmesh::test {

// Runs the work on a thread of its own and waits for it at most the limit. Work that does not end
// is a deadlock the test cannot undo: the process then ends at once with a failure instead of
// hanging until ctest's time-out.
inline void mustEndWithin(std::chrono::milliseconds limit, std::function<void()> work, const char* what) {
    struct State {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
    };
    const auto state = std::make_shared<State>();
    std::thread([state, work = std::move(work)] {
        work();
        std::lock_guard lock(state->mutex);
        state->done = true;
        state->ended.notify_all();
    }).detach();
    std::unique_lock lock(state->mutex);
    if (!state->ended.wait_for(lock, limit, [&] { return state->done; })) {
        std::fprintf(stderr, "FAILED: %s did not end within %lld ms: a deadlock\n", what,
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }
}

} // namespace tavmesh::test
