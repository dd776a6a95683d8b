#pragma once

#include <QtGlobal>
#include <chrono>
#include <mutex>
#include <optional>

namespace tavmesh {

// Counts what a transport drops and says when a log line about it is due: at the first drop, then
// at most once an interval, so that a flood of drops costs one line each interval and not one each.
// Any thread.
class DropCounter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kLogInterval{10};

    // Counts one drop. When a line is due now: how many were dropped since the last line.
    std::optional<quint64> count(Clock::time_point now = Clock::now());
    // Every drop counted.
    quint64 total() const;

private:
    mutable std::mutex mutex_;
    quint64 total_ = 0;
    quint64 unreported_ = 0;
    std::optional<Clock::time_point> lastLine_;
};

} // namespace tavmesh
