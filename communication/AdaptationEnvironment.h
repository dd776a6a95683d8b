#pragma once

#include "discovery/NetAddressInfo.h"

#include <chrono>
#include <functional>
#include <memory>

namespace tavmesh {

class NetChangeListener;

// The retry timer of the adaptation thread as the manager drives it: parked, or due after a delay.
class AdaptationTimer {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~AdaptationTimer() = default;
    virtual void fireAfter(std::chrono::milliseconds delay) = 0;
    virtual void park() = 0;
    // The time on the timer's own clock.
    virtual Clock::time_point now() const = 0;
};

// What the adaptation manager uses around it: the network monitor and the timer of its thread. By
// default the process's monitor and a run-loop timer; tests give a fake monitor and a timer on a
// clock of their own.
struct AdaptationEnvironment {
    using TimerMaker = std::function<std::unique_ptr<AdaptationTimer>(std::function<void()> fire)>;

    // The device's current interface addresses.
    std::function<NetAddressInfoList()> addresses;
    std::function<void(const std::shared_ptr<NetChangeListener>&)> listen;
    std::function<void(const std::shared_ptr<NetChangeListener>&)> unlisten;
    // Made on the adaptation thread; the timer calls fire there.
    TimerMaker makeTimer;

    // The network monitor of the process and a timer on the calling thread's run loop.
    static AdaptationEnvironment standard();
    // The run-loop timer alone.
    static TimerMaker standardTimer();
};

} // namespace tavmesh
