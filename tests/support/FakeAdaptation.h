#pragma once

#include "communication/AdaptationManager.h"
#include "platform/runloop/RunLoop.h"
#include "tests/support/EventLoopWait.h"

#include <QList>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tavmesh::test {

using Ms = std::chrono::milliseconds;

// The adaptation timer on a clock the test moves: it records every arming and parking, and fires
// (on the adaptation thread) when the clock passes its date.
struct VirtualClock {
    std::mutex mutex;
    Ms now{0};
    std::optional<Ms> due;
    QList<std::optional<Ms>> arms; // a delay, or nothing for a parking
    std::function<void()> fire;

    int armCount() {
        std::lock_guard lock(mutex);
        return int(arms.size());
    }
    std::optional<std::optional<Ms>> lastArm() {
        std::lock_guard lock(mutex);
        if (arms.isEmpty()) {
            return std::nullopt;
        }
        return arms.last();
    }
    bool armedFor(Ms delay) { return lastArm() == std::optional<std::optional<Ms>>(std::optional<Ms>(delay)); }
    bool parked() { return lastArm() == std::optional<std::optional<Ms>>(std::optional<Ms>()); }

    // Moves the clock on; a timer that comes due fires on the manager's thread, and the pass is
    // waited for. False when the pass did not end in time.
    bool advance(Ms step, AdaptationManager& manager) {
        std::function<void()> firing;
        {
            std::lock_guard lock(mutex);
            now += step;
            if (due && *due <= now) {
                due.reset();
                firing = fire;
            }
        }
        if (!firing) {
            return true;
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        if (!manager.runLoop()->post([firing, done] {
                firing();
                *done = true;
            })) {
            return false;
        }
        return waitUntil([&] { return done->load(); }, Ms(30000));
    }
};

class VirtualTimer : public AdaptationTimer {
public:
    VirtualTimer(std::shared_ptr<VirtualClock> clock, std::function<void()> fire) : clock_(std::move(clock)) {
        std::lock_guard lock(clock_->mutex);
        clock_->fire = std::move(fire);
    }
    void fireAfter(Ms delay) override {
        std::lock_guard lock(clock_->mutex);
        clock_->due = clock_->now + delay;
        clock_->arms.append(delay);
    }
    void park() override {
        std::lock_guard lock(clock_->mutex);
        clock_->due.reset();
        clock_->arms.append(std::nullopt);
    }
    Clock::time_point now() const override {
        std::lock_guard lock(clock_->mutex);
        return Clock::time_point(clock_->now);
    }

private:
    std::shared_ptr<VirtualClock> clock_;
};

// The network monitor as the adaptation manager sees it: one interface that the test brings up and
// takes down, telling the listener as the monitor does.
struct FakeMonitor {
    std::mutex mutex;
    NetAddressInfoList addresses;
    std::shared_ptr<NetChangeListener> listener;
    int unlistened = 0;

    void set(bool up) {
        std::shared_ptr<NetChangeListener> told;
        const NetAddressInfoList change{NetAddressInfo(QStringLiteral("eth0"), QStringLiteral("10.0.0.7"))};
        {
            std::lock_guard lock(mutex);
            addresses = up ? change : NetAddressInfoList();
            told = listener;
        }
        if (told) {
            up ? told->interfaceUp(change) : told->interfaceDown(change);
        }
    }
};

// The fake monitor, and a virtual timer (or, without a clock, the real run-loop timer).
// beforeTimer runs on the adaptation thread before its timer is made.
inline AdaptationEnvironment fakeAdaptationEnvironment(FakeMonitor& monitor, std::shared_ptr<VirtualClock> clock,
                                                       std::function<void()> beforeTimer = {}) {
    AdaptationEnvironment env;
    env.addresses = [&monitor] {
        std::lock_guard lock(monitor.mutex);
        return monitor.addresses;
    };
    env.listen = [&monitor](const std::shared_ptr<NetChangeListener>& listener) {
        NetAddressInfoList current;
        {
            std::lock_guard lock(monitor.mutex);
            monitor.listener = listener;
            current = monitor.addresses;
        }
        listener->interfaceUp(current);
    };
    env.unlisten = [&monitor](const std::shared_ptr<NetChangeListener>&) {
        std::lock_guard lock(monitor.mutex);
        monitor.listener.reset();
        ++monitor.unlistened;
    };
    const auto standard = AdaptationEnvironment::standardTimer();
    env.makeTimer = [clock, beforeTimer, standard](std::function<void()> fire) -> std::unique_ptr<AdaptationTimer> {
        if (beforeTimer) {
            beforeTimer();
        }
        if (!clock) {
            return standard(std::move(fire));
        }
        return std::make_unique<VirtualTimer>(clock, std::move(fire));
    };
    return env;
}

} // namespace tavmesh::test
