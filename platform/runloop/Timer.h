#pragma once

#include "platform/runloop/RunLoop.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

class QTimer;

namespace tavmesh::platform {

// A single or repeating timer that fires on the run loop it was made for.
//
// Threads: `fire` runs on the loop's thread, during any wait of that loop. `setFireDate`, `park`,
// `invalidate` and the accessors may be called from any thread; a change made elsewhere reaches the
// loop as a posted function. Locks: `mutex_`, a leaf lock guarding the schedule, never held while
// `fire` runs, so `fire` may re-arm or invalidate its own timer.
//
// The first fire is one interval after creation. A repeating timer then fires every interval from
// its last fire date; an interval of `kNever` fires only when a fire date is set. A single timer is
// invalid once it has fired. Dropping the last reference stops the timer, on any thread.
//
// A timer may outlive its loop's thread: it then never fires again, and a change of its schedule
// is dropped (the loop logs that once).
class Timer : public std::enable_shared_from_this<Timer> {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kNever = std::chrono::milliseconds::max();
    static constexpr Clock::time_point kNeverDate = Clock::time_point::max();

    // Null without a loop, or for the loop of a thread Qt did not start.
    static std::shared_ptr<Timer> create(std::chrono::milliseconds interval, bool repeats,
                                         std::function<void()> fire,
                                         std::shared_ptr<RunLoop> loop = RunLoop::current());
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Moves the next fire; `kNeverDate` parks the timer. Ignored once the timer is invalid.
    void setFireDate(Clock::time_point date);
    // The fire date becomes "never"; the timer stays valid and can be re-armed.
    void park() { setFireDate(kNeverDate); }
    // Stops the timer for good.
    void invalidate();

    bool isValid() const;
    Clock::time_point fireDate() const;
    std::chrono::milliseconds interval() const { return interval_; }
    bool repeats() const { return repeats_; }
    const std::shared_ptr<RunLoop>& runLoop() const { return loop_; }

private:
    Timer(std::chrono::milliseconds interval, bool repeats, std::function<void()> fire,
          std::shared_ptr<RunLoop> loop);
    void schedule();      // any thread: brings the loop's QTimer in line with the fire date
    void rearmOnLoop();   // loop thread
    void timeoutOnLoop(); // loop thread

    const std::chrono::milliseconds interval_;
    const bool repeats_;
    const std::function<void()> fire_;
    const std::shared_ptr<RunLoop> loop_;

    mutable std::mutex mutex_;
    bool valid_ = true;
    Clock::time_point fireDate_;

    // Loop thread only; a child of the loop's context, so it goes with the thread.
    QTimer* qtimer_ = nullptr;
};

} // namespace tavmesh::platform
