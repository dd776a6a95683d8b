#include "platform/runloop/OperationQueue.h"

#include "platform/runloop/RunLoop.h"

#include <QList>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>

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
