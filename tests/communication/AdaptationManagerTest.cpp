#include "communication/AdaptationManager.h"

#include "core/NetworkMessageXml.h"
#include "core/ServletConnection.h"
#include "platform/runloop/RunLoop.h"
#include "tests/support/EventLoopWait.h"
#include "tests/support/FakeAdaptation.h"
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
        return fakeAdaptationEnvironment(monitor, clock, std::move(beforeTimer));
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

    int armCount() { return clock->armCount(); }
    std::optional<std::optional<Ms>> lastArm() { return clock->lastArm(); }
    bool armedFor(Ms delay) { return clock->armedFor(delay); }
    bool parked() { return clock->parked(); }

    void advance(Ms step) { ASSERT_TRUE(clock->advance(step, *manager)); }

    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    FakeMonitor monitor;
    std::shared_ptr<AdaptationManager> manager;
};

// While the network is up a queued receiver start waits for nothing: its pass runs without the
// clock moving.
TEST_F(AdaptationManagerTest, AnActionRunsAsSoonAsItIsQueuedThenEveryFiveSecondsUntilDone) {
    start();
    auto action = std::make_shared<CountingAction>();
    manager->addAction(action);
    EXPECT_TRUE(armedFor(0ms));
    advance(0ms);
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

// The addresses are read before the timer lock: a check that read them just before an interface
// came up must not park the timer that the interface's own check armed.
TEST_F(AdaptationManagerTest, ACheckThatReadTheAddressesBeforeAnInterfaceCameUpLeavesItsArming) {
    std::atomic<bool> raceOnNextRead{false};
    monitor.set(false);
    AdaptationEnvironment env = environment();
    env.addresses = [&] {
        NetAddressInfoList seen;
        {
            std::lock_guard lock(monitor.mutex);
            seen = monitor.addresses;
        }
        if (raceOnNextRead.exchange(false)) {
            monitor.set(true); // its check runs now, on this thread, and arms
        }
        return seen;
    };
    manager = AdaptationManager::create(std::move(env));
    ASSERT_TRUE(waitUntil([&] { return armCount() > 0; }));
    auto action = std::make_shared<CountingAction>();
    action->succeeds = true;
    manager->addAction(action);
    ASSERT_TRUE(parked());

    raceOnNextRead = true;
    manager->interfaceChange({});
    EXPECT_TRUE(armedFor(AdaptationManager::kFirstTry));
    advance(100ms);
    EXPECT_EQ(action->runs, 1);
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

TEST_F(AdaptationManagerTest, AnActionQueuedDuringAPassIsKeptAndTriedRightAfterIt) {
    start();
    auto later = std::make_shared<CountingAction>();
    later->succeeds = true;
    auto first = std::make_shared<CountingAction>();
    first->succeeds = true;
    first->during = [&] { manager->addAction(later); };
    manager->addAction(first);
    advance(0ms);
    EXPECT_EQ(later->runs, 0);
    EXPECT_TRUE(armedFor(0ms));
    advance(0ms);
    EXPECT_EQ(later->runs, 1);
    EXPECT_EQ(manager->pendingActions(), 0);
}

// An action waiting on a server runs this thread's loop, where the timer armed by a check meanwhile
// fires: that firing must not start a second pass inside the first.
TEST_F(AdaptationManagerTest, TheTimerFiringWhileAnActionWaitsRunsTheNextPassAfterThisOne) {
    start();
    auto later = std::make_shared<CountingAction>();
    later->succeeds = true;
    auto first = std::make_shared<CountingAction>();
    first->succeeds = true;
    first->during = [&] {
        manager->addAction(later);
        manager->adpatationPerformer();
    };
    manager->addAction(first);
    advance(0ms);
    EXPECT_EQ(first->runs, 1);
    EXPECT_EQ(later->runs, 0);
    EXPECT_TRUE(armedFor(0ms));
    advance(0ms);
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
    ASSERT_TRUE(waitUntil([&] { return armedFor(0ms); }));
    advance(0ms);
    EXPECT_EQ(action->runs, 1);
}

// A receiver that fails as soon as it has started is queued again at once by its listener: past
// four passes in a second the queued start waits a tenth of a second, as do the checks that the
// callers' own retries ask for.
TEST_F(AdaptationManagerTest, QueuedActionsWaitATenthOfASecondOnceFourPassesBeganWithinASecond) {
    start();
    for (int pass = 0; pass < AdaptationManager::kBurstPasses; ++pass) {
        auto action = std::make_shared<CountingAction>();
        action->succeeds = true;
        manager->addAction(action);
        ASSERT_TRUE(armedFor(0ms)) << pass;
        advance(0ms);
        ASSERT_EQ(action->runs, 1) << pass;
    }
    auto spinning = std::make_shared<CountingAction>();
    spinning->succeeds = true;
    manager->addAction(spinning);
    EXPECT_TRUE(armedFor(AdaptationManager::kFirstTry));
    advance(99ms);
    EXPECT_EQ(spinning->runs, 0);
    advance(1ms);
    EXPECT_EQ(spinning->runs, 1);

    advance(AdaptationManager::kBurstWindow - 100ms);
    auto failing = std::make_shared<CountingAction>();
    manager->addAction(failing);
    EXPECT_TRUE(armedFor(0ms));
    advance(0ms);
    EXPECT_EQ(failing->runs, 1);
    EXPECT_TRUE(armedFor(AdaptationManager::kRetry));
    manager->checkRunLoop();
    EXPECT_TRUE(armedFor(AdaptationManager::kFirstTry));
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
