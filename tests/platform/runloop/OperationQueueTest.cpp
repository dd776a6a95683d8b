#include "platform/runloop/OperationQueue.h"

#include "platform/runloop/RunLoop.h"

#include <QList>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using tavmesh::platform::OperationQueue;
using tavmesh::platform::RunLoop;

namespace {

bool waitHere(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    return RunLoop::current()->runUntil(done, RunLoop::Clock::now() + timeout);
}

} // namespace

TEST(OperationQueueTest, AQueueOfFiveNeverRunsSixAtOnce) {
    std::atomic<int> active{0}, highest{0}, finished{0};
    std::atomic<bool> release{false};
    OperationQueue queue(5, QStringLiteral("test.queue"));
    constexpr int kOperations = 12;
    for (int i = 0; i < kOperations; ++i) {
        queue.addOperation([&] {
            const int now = ++active;
            int seen = highest.load();
            while (now > seen && !highest.compare_exchange_weak(seen, now)) {
            }
            // Each operation waits on its worker's own loop, as the system's callbacks do.
            RunLoop::current()->runUntil([&] { return release.load(); }, RunLoop::Clock::now() + 10s);
            --active;
            ++finished;
        });
    }
    ASSERT_TRUE(waitHere([&] { return active.load() == 5; }));
    // Give a sixth worker every chance to start.
    waitHere([&] { return active.load() > 5; }, 200ms);
    EXPECT_EQ(active.load(), 5);
    release = true;
    ASSERT_TRUE(waitHere([&] { return finished.load() == kOperations; }));
    EXPECT_EQ(highest.load(), 5);
}

TEST(OperationQueueTest, OperationsAreHandedOutInTheOrderTheyWereAdded) {
    std::mutex mutex;
    QList<int> order;
    {
        OperationQueue queue(1);
        for (int i = 0; i < 20; ++i) {
            queue.addOperation([&, i] {
                std::lock_guard lock(mutex);
                order << i;
            });
        }
    } // the destructor waits for every operation
    QList<int> expected;
    for (int i = 0; i < 20; ++i) {
        expected << i;
    }
    EXPECT_EQ(order, expected);
}

// A queue kept for the process's life is waited for at its owner's end: whatever runs then has
// ended on return, and an operation of the queue never waits for itself.
TEST(OperationQueueTest, AWaitEndsWithTheOperationsUnderWayAndNeverWaitsForItself) {
    OperationQueue queue(2);
    std::atomic<int> ended{0};
    std::atomic<bool> waitedInside{true};
    std::atomic<bool> insideReturned{false};
    queue.addOperation([&] {
        waitedInside = queue.waitForDone(5s);
        insideReturned = true;
        ended++;
    });
    for (int i = 0; i < 3; ++i) {
        queue.addOperation([&] {
            std::this_thread::sleep_for(100ms);
            ended++;
        });
    }
    EXPECT_TRUE(queue.waitForDone(5s));
    EXPECT_EQ(ended.load(), 4);
    EXPECT_TRUE(insideReturned.load());
    EXPECT_FALSE(waitedInside.load());

    std::atomic<bool> release{false};
    queue.addOperation([&] {
        while (!release.load()) {
            std::this_thread::sleep_for(1ms);
        }
    });
    EXPECT_FALSE(queue.waitForDone(50ms));
    release = true;
    EXPECT_TRUE(queue.waitForDone(5s));
}
