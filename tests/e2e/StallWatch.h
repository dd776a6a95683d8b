// How long a loaded machine held up a thread of this process: a thread of its own sleeps 2 ms at a
// time and keeps the most it overslept. The voice tests use it to tell a gap that the machine's
// load made (a process held up for longer than the speaker's reserve) from one the voice path made.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace tavmesh::test {

class StallWatch {
public:
    StallWatch()
        : thread_([this] {
              using namespace std::chrono;
              while (!stop_.load()) {
                  const auto asked = steady_clock::now();
                  std::this_thread::sleep_for(kNap);
                  const auto late = duration_cast<microseconds>(steady_clock::now() - asked - kNap).count();
                  // Only ever raised here, so that a take between the read and the write is not undone.
                  for (long long seen = longestUs_.load();
                       late > seen && !longestUs_.compare_exchange_weak(seen, late);) {
                  }
              }
          }) {}
    ~StallWatch() {
        stop_.store(true);
        thread_.join();
    }
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

    // The longest hold-up in ms since the last call.
    double takeLongestMs() { return double(longestUs_.exchange(0)) / 1000; }

private:
    static constexpr std::chrono::milliseconds kNap{2};
    std::atomic<bool> stop_{false};
    std::atomic<long long> longestUs_{0};
    std::thread thread_;
};

} // namespace tavmesh::test
