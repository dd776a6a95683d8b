/*
 * Builds the default surroundings of the adaptation manager: three closures over one network
 * monitor, and a maker of timers that run on a run loop. The manager first joins the monitor
 * through listen, then calls the maker on its own thread, and from there arms or parks the timer
 * it got.
 */
#include "communication/AdaptationEnvironment.h"

#include "discovery/NetInfoManager.h"
#include "platform/runloop/Timer.h"

namespace tavmesh {

namespace {

// Adapts the platform timer to the park and fireAfter calls of the manager; without an underlying
// timer those calls do nothing.
class RunLoopTimer : public AdaptationTimer {
public:
    explicit RunLoopTimer(std::function<void()> fire)
        : timer_(platform::Timer::create(platform::Timer::kNever, true, std::move(fire))) {}
    void fireAfter(std::chrono::milliseconds delay) override {
        if (timer_) {
            // The delay becomes an absolute date on the timer's clock, so a zero delay means due
            // now, and a later call replaces the earlier date.
            timer_->setFireDate(platform::Timer::Clock::now() + delay);
        }
    }
    void park() override {
        if (timer_) {
            timer_->park();
        }
    }
    // Uses the clock that the fire dates are reckoned on.
    Clock::time_point now() const override { return platform::Timer::Clock::now(); }
    ~RunLoopTimer() override {
        if (timer_) {
            timer_->invalidate();
        }
    }

private:
    std::shared_ptr<platform::Timer> timer_;
};

} // namespace

AdaptationEnvironment AdaptationEnvironment::standard() {
    // The monitor of the moment, kept: leaving it at the end must not make a new one.
    const std::shared_ptr<NetInfoManager> monitor = NetInfoManager::instance();
    AdaptationEnvironment environment;
    // Without a monitor the list is empty, which the manager reads as no connection, so its queued
    // actions stay parked.
    environment.addresses = [monitor] {
        return monitor ? monitor->getNetworkAddressesAsNetInfo() : NetAddressInfoList();
    };
    environment.listen = [monitor](const std::shared_ptr<NetChangeListener>& listener) {
        if (monitor) {
            monitor->addNetChangeListener(listener);
        }
    };
    environment.unlisten = [monitor](const std::shared_ptr<NetChangeListener>& listener) {
        if (monitor) {
            monitor->removeNetChangeListener(listener);
        }
    };
    environment.makeTimer = standardTimer();
    return environment;
}

AdaptationEnvironment::TimerMaker AdaptationEnvironment::standardTimer() {
    // Only the maker is returned here; no timer exists until the manager calls it.
    return [](std::function<void()> fire) -> std::unique_ptr<AdaptationTimer> {
        return std::make_unique<RunLoopTimer>(std::move(fire));
    };
}

} // namespace tavmesh
