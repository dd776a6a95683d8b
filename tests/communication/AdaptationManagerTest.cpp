#include "communication/AdaptationManager.h"

#include "core/NetworkMessageXml.h"
#include "core/ServletConnection.h"
#include "platform/runloop/RunLoop.h"
#include "tests/support/EventLoopWait.h"
#include "tests/support/TestHttpServer.h"

#include <QThread>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>

namespace tavmesh::test {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// The adaptation timer on a clock the test moves: it records every arming and parking, and fires
// (on the adaptation thread) when the clock passes its date.
struct VirtualClock {
    std::mutex mutex;
    Ms now{0};
    std::optional<Ms> due;
    QList<std::optional<Ms>> arms; // a delay, or nothing for a parking
    std::function<void()> fire;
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

private:
    std::shared_ptr<VirtualClock> clock_;
};

struct FakeMonitor {
    std::mutex mutex;
    NetAddressInfoList addresses;
    std::shared_ptr<NetChangeListener> listener;
    int unlistened = 0;

    // The interface comes up or goes away, and the listener is told, as the monitor does.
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

struct CountingAction : AdaptationAction {
    std::atomic<int> runs{0};
    std::atomic<bool> succeeds{false};
    std::function<void()> during;
    bool execute() override {
        ++runs;
        if (during) {
            during();
        }
        return succeeds.load();
    }
};

class AdaptationManagerTest : public ::testing::Test {
protected:
    AdaptationEnvironment environment(std::function<void()> beforeTimer = {}) {
        AdaptationEnvironment env;
        env.addresses = [this] {
            std::lock_guard lock(monitor.mutex);
            return monitor.addresses;
        };
        env.listen = [this](const std::shared_ptr<NetChangeListener>& listener) {
            {
                std::lock_guard lock(monitor.mutex);
                monitor.listener = listener;
            }
            listener->interfaceUp(monitor.addresses);
        };
        env.unlisten = [this](const std::shared_ptr<NetChangeListener>&) {
            std::lock_guard lock(monitor.mutex);
            monitor.listener.reset();
            ++monitor.unlistened;
        };
        env.makeTimer = [this, beforeTimer](std::function<void()> fire) -> std::unique_ptr<AdaptationTimer> {
            if (beforeTimer) {
                beforeTimer();
            }
            return std::make_unique<VirtualTimer>(clock, std::move(fire));
        };
        return env;
    }
    void start(bool connected = true) {
        monitor.set(connected);
        manager = AdaptationManager::create(environment());
        ASSERT_TRUE(waitUntil([&] { return lastArm().has_value() || armCount() > 0; }));
    }
    void TearDown() override {
        if (manager) {
            manager->terminate();
        }
    }

    int armCount() {
        std::lock_guard lock(clock->mutex);
        return int(clock->arms.size());
    }
    std::optional<std::optional<Ms>> lastArm() {
        std::lock_guard lock(clock->mutex);
        if (clock->arms.isEmpty()) {
            return std::nullopt;
        }
        return clock->arms.last();
    }
    bool armedFor(Ms delay) { return lastArm() == std::optional<std::optional<Ms>>(std::optional<Ms>(delay)); }
    bool parked() { return lastArm() == std::optional<std::optional<Ms>>(std::optional<Ms>()); }

    // Moves the clock on; a timer that comes due fires on the adaptation thread, waited for.
    void advance(Ms step) {
        std::function<void()> fire;
        {
            std::lock_guard lock(clock->mutex);
            clock->now += step;
            if (clock->due && *clock->due <= clock->now) {
                clock->due.reset();
                fire = clock->fire;
            }
        }
        if (fire) {
            std::atomic<bool> done{false};
            ASSERT_TRUE(manager->runLoop()->post([&] {
                fire();
                done = true;
            }));
            ASSERT_TRUE(waitUntil([&] { return done.load(); }));
        }
    }

    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    FakeMonitor monitor;
    std::shared_ptr<AdaptationManager> manager;
};

TEST_F(AdaptationManagerTest, AnActionRunsATenthOfASecondAfterItIsQueuedThenEveryFiveSecondsUntilDone) {
    start();
    auto action = std::make_shared<CountingAction>();
    manager->addAction(action);
    EXPECT_TRUE(armedFor(AdaptationManager::kFirstTry));
    advance(99ms);
    EXPECT_EQ(action->runs, 0);
    advance(1ms);
    EXPECT_EQ(action->runs, 1);
    EXPECT_TRUE(armedFor(AdaptationManager::kRetry));
    advance(4999ms);
    EXPECT_EQ(action->runs, 1);
    action->succeeds = true;
    advance(1ms);
    EXPECT_EQ(action->runs, 2);
    EXPECT_TRUE(parked());
    EXPECT_EQ(manager->pendingActions(), 0);
    advance(60000ms);
    EXPECT_EQ(action->runs, 2);
}

TEST_F(AdaptationManagerTest, WithoutANetworkAddressNothingRunsUntilAnInterfaceComesUp) {
    start(false);
    auto action = std::make_shared<CountingAction>();
    manager->addAction(action);
    EXPECT_TRUE(parked());
    advance(60000ms);
    EXPECT_EQ(action->runs, 0);

    monitor.set(true);
    EXPECT_TRUE(armedFor(AdaptationManager::kFirstTry));
    advance(100ms);
    EXPECT_EQ(action->runs, 1);
    EXPECT_TRUE(armedFor(AdaptationManager::kRetry));
    // Going down parks the timer, even in the middle of a five-second wait.
    advance(2000ms);
    monitor.set(false);
    EXPECT_TRUE(parked());
    advance(60000ms);
    EXPECT_EQ(action->runs, 1);
    EXPECT_EQ(manager->pendingActions(), 1);
}

TEST_F(AdaptationManagerTest, ActionsRunInQueueOrderAndOnlyThoseNotDoneAreTriedAgain) {
    start();
    QStringList order;
    std::mutex orderMutex;
    auto first = std::make_shared<CountingAction>();
    auto second = std::make_shared<CountingAction>();
    first->succeeds = true;
    first->during = [&] {
        std::lock_guard lock(orderMutex);
        order.append(QStringLiteral("first"));
    };
    second->during = [&] {
        std::lock_guard lock(orderMutex);
        order.append(QStringLiteral("second"));
    };
    manager->addAction(first);
    manager->addAction(second);
    advance(100ms);
    EXPECT_EQ(order, (QStringList{"first", "second"}));
    advance(5000ms);
    EXPECT_EQ(order, (QStringList{"first", "second", "second"}));
    EXPECT_EQ(first->runs, 1);
}

TEST_F(AdaptationManagerTest, AnActionQueuedDuringAPassIsKeptAndTriedATenthOfASecondLater) {
    start();
    auto later = std::make_shared<CountingAction>();
    later->succeeds = true;
    auto first = std::make_shared<CountingAction>();
    first->succeeds = true;
    first->during = [&] { manager->addAction(later); };
    manager->addAction(first);
    advance(100ms);
    EXPECT_EQ(later->runs, 0);
    EXPECT_TRUE(armedFor(AdaptationManager::kFirstTry));
    advance(100ms);
    EXPECT_EQ(later->runs, 1);
    EXPECT_EQ(manager->pendingActions(), 0);
}

TEST_F(AdaptationManagerTest, AnActionQueuedBeforeTheTimerExistsRunsInTheFirstPass) {
    monitor.set(true);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    manager = AdaptationManager::create(environment([released] { released.wait(); }));
    auto action = std::make_shared<CountingAction>();
    action->succeeds = true;
    manager->addAction(action);
    EXPECT_EQ(armCount(), 0);
    release.set_value();
    ASSERT_TRUE(waitUntil([&] { return armedFor(AdaptationManager::kFirstTry); }));
    advance(100ms);
    EXPECT_EQ(action->runs, 1);
}

TEST_F(AdaptationManagerTest, TheEndLeavesTheMonitorAndEndsAPassWaitingOnAServer) {
    std::atomic<bool> stopping{false};
    auto silent = TestHttpServer::startHttp([&](TestHttpServer::Exchange& ex) {
        (void)ex.readBody();
        while (!stopping && ex.pause(50ms)) {
        }
    });
    start();
    auto waiting = std::make_shared<CountingAction>();
    std::atomic<bool> answered{true};
    std::atomic<bool> inPass{false};
    waiting->during = [&] {
        inPass = true;
        ServletConnection channel(silent->url(QStringLiteral("/never")), QStringLiteral("ServletConnection"));
        auto request = std::make_shared<NetworkMessageXml>();
        answered = channel.sendRequest(request, std::make_shared<NetworkMessageXml>());
    };
    manager->addAction(waiting);
    {
        std::lock_guard lock(clock->mutex);
        clock->now += 100ms;
        clock->due.reset();
    }
    ASSERT_TRUE(manager->runLoop()->post([&] { clock->fire(); }));
    ASSERT_TRUE(waitUntil([&] { return inPass.load(); }));

    const auto began = std::chrono::steady_clock::now();
    manager->terminate();
    // Well within the servlet deadline: the request was failed, not sat out.
    EXPECT_LT(std::chrono::steady_clock::now() - began, ServletConnection::kRequestTimeout / 2);
    EXPECT_FALSE(answered);
    EXPECT_EQ(monitor.unlistened, 1);
    EXPECT_FALSE(manager->isStarted());
    EXPECT_EQ(manager->pendingActions(), 0);
    // Later interface events arm nothing.
    const int arms = armCount();
    manager->interfaceUp({});
    EXPECT_EQ(armCount(), arms);
    stopping = true;
    silent->stop();
}

} // namespace
} // namespace tavmesh::test
