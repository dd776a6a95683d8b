#pragma once

#include <QtGlobal>
#include <atomic>
#include <chrono>

namespace tavmesh::server {

// Counts what one part of the server drops and says when a log line about it is due: at the first
// drop, then at most once per interval, so a flood of drops writes a few lines, each with the count.
//
// Any thread; lock-free.
class DropCounter {
public:
    static constexpr std::chrono::seconds kLogInterval{10};

    // Counts one drop; true when the caller should log it now.
    bool count();
    qint64 total() const { return total_.load(std::memory_order_relaxed); }

private:
    using Clock = std::chrono::steady_clock;
    std::atomic<qint64> total_{0};
    std::atomic<Clock::rep> nextLog_{Clock::time_point::min().time_since_epoch().count()};
};

} // namespace tavmesh::server
