/*
 * Tests that a scheduler runs functions by due time, that cancel() and stop() drop what has not
 * run, and that stop() waits for a function under way unless called from within it. The functions
 * report through a Trace, on which the test waits before it compares.
 */
#include "server/http/DeadlineScheduler.h"

#include <QList>
#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace tavmesh::test {
namespace {

using server::DeadlineScheduler;
using std::chrono::milliseconds;

// What the scheduled functions did, in order.
struct Trace {
    void add(int value) {
        std::lock_guard lock(mutex);
        values.append(value);
        changed.notify_all();
    }
    // The predicate is checked before sleeping, so values added before the call count too; false
    // means ten seconds passed without enough of them.
    bool waitFor(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return values.size() >= count; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    QList<int> values;
};

TEST(DeadlineSchedulerTest, RunsFunctionsInTheOrderOfTheirTimesAndEqualTimesInCallOrder) {
    Trace trace;
    DeadlineScheduler scheduler(QStringLiteral("test deadlines"));
    // The 50 ms lead leaves time to file everything and cancel one before the first falls due. Due
    // times are 70, 50, 50, 60 and 80 ms, so filing order alone would put 3 first.
    const auto base = DeadlineScheduler::Clock::now() + milliseconds(50);
    scheduler.at(base + milliseconds(20), [&] { trace.add(3); });
    scheduler.at(base, [&] { trace.add(1); });
    scheduler.at(base, [&] { trace.add(2); });
    const auto dropped = scheduler.at(base + milliseconds(10), [&] { trace.add(99); });
    EXPECT_TRUE(scheduler.cancel(dropped));
    EXPECT_FALSE(scheduler.cancel(dropped));
    // A function may schedule the next one.
    scheduler.at(base + milliseconds(30), [&] { scheduler.post([&] { trace.add(4); }); });
    ASSERT_TRUE(trace.waitFor(4));
    EXPECT_EQ(trace.values, QList<int>({1, 2, 3, 4}));
}

TEST(DeadlineSchedulerTest, AStoppedSchedulerDropsWhatIsLeftAndTakesNothingMore) {
    auto owned = std::make_shared<int>(0);
    std::weak_ptr<int> watch = owned;
    DeadlineScheduler scheduler(QStringLiteral("test deadlines"));
    scheduler.after(std::chrono::hours(1), [owned] { ++*owned; });
    // The scheduled function now holds the only reference, so the weak pointer expires only if
    // stop() destroys the function.
    owned.reset();
    scheduler.stop();
    EXPECT_TRUE(watch.expired()) << "what a dropped function held is let go of";
    EXPECT_EQ(scheduler.post([] {}), DeadlineScheduler::kNoToken);
}

// The server stops its schedulers before it tears its connections down: nothing may run beside that.
TEST(DeadlineSchedulerTest, StopWaitsForTheFunctionUnderWayAndAFunctionMayStopItsOwnScheduler) {
    Trace trace;
    std::atomic<bool> finished{false};
    DeadlineScheduler scheduler(QStringLiteral("test deadlines"));
    scheduler.post([&] {
        trace.add(1);
        std::this_thread::sleep_for(milliseconds(100));
        finished = true;
    });
    // Value 1 is added before the sleep, so stop() meets a running function, not a queued one it
    // could drop.
    ASSERT_TRUE(trace.waitFor(1));
    scheduler.stop();
    EXPECT_TRUE(finished.load());

    DeadlineScheduler selfStopping(QStringLiteral("test deadlines"));
    selfStopping.post([&] {
        // Waiting here for the function under way would be waiting for itself; value 2 shows that
        // the call returned.
        selfStopping.stop();
        trace.add(2);
    });
    ASSERT_TRUE(trace.waitFor(2));
}

} // namespace
} // namespace tavmesh::test
