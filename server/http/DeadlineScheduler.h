#pragma once

#include <QString>
#include <QtGlobal>
#include <chrono>
#include <functional>
#include <memory>

namespace tavmesh::server {

// One thread that runs functions at their time, for servlets that hold exchanges open without a
// thread each (the deadlines of held replies, expiry sweeps, paced writes). Functions run one at a
// time, in the order of their times (the order of the calls for equal times), and must not block.
//
// Threads: every operation may be called from any thread, also from a scheduled function. Locks:
// the scheduler's own mutex, a leaf never held while a function runs. Stopping or destroying the
// scheduler drops what has not run yet and waits for a function running at that moment, except on
// its own thread.
class DeadlineScheduler {
public:
    using Clock = std::chrono::steady_clock;
    using Token = quint64;
    static constexpr Token kNoToken = 0;

    explicit DeadlineScheduler(const QString& threadName);
    ~DeadlineScheduler();
    DeadlineScheduler(const DeadlineScheduler&) = delete;
    DeadlineScheduler& operator=(const DeadlineScheduler&) = delete;

    // kNoToken once the scheduler is stopped (the function is dropped).
    Token at(Clock::time_point when, std::function<void()> fn);
    Token after(std::chrono::milliseconds delay, std::function<void()> fn) {
        return at(Clock::now() + delay, std::move(fn));
    }
    Token post(std::function<void()> fn) { return at(Clock::now(), std::move(fn)); }
    // True when the function had not run yet and never will.
    bool cancel(Token token);
    // Drops everything still to run and waits for a function under way (not from one); later calls
    // schedule nothing. Stop and the destructor are for one thread at a time.
    void stop();

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace tavmesh::server
