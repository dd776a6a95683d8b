#include "platform/runloop/Timer.h"

#include "platform/log/LogSink.h"
#include "platform/runloop/Thread.h"

#include <atomic>
#include <gtest/gtest.h>
#include <semaphore>

using namespace std::chrono_literals;
using tavmesh::platform::RunLoop;
using tavmesh::platform::Thread;
using tavmesh::platform::Timer;

namespace {

bool waitHere(const std::function<bool()>& done) {
    return RunLoop::current()->runUntil(done, RunLoop::Clock::now() + 5s);
}

} // namespace

TEST(TimerTest, ATimerReArmedFromAnotherThreadFiresOnItsOwnThread) {
    Thread worker(QStringLiteral("test.timer"));
    worker.start();
    std::atomic<int> fires{0};
    std::atomic<QThread*> firedOn{nullptr};
    // Made from here for the worker's loop, with an endless interval: parked until a date is set.
    auto timer = Timer::create(
        Timer::kNever, true,
        [&] {
            firedOn = QThread::currentThread();
            ++fires;
        },
        worker.runLoop());
    ASSERT_TRUE(timer);
    EXPECT_EQ(timer->fireDate(), Timer::kNeverDate);

    for (int round = 1; round <= 2; ++round) {
        timer->setFireDate(Timer::Clock::now() + 20ms);
        ASSERT_TRUE(waitHere([&] { return fires.load() == round; })) << "round " << round;
        EXPECT_EQ(firedOn.load(), worker.qThread());
        EXPECT_EQ(timer->fireDate(), Timer::kNeverDate);
        EXPECT_TRUE(timer->isValid());
    }
}

TEST(TimerTest, FiresAsScheduled) {
    struct Case {
        const char* name;
        std::chrono::milliseconds interval;
        bool repeats;
        // Acts on the timer after it was made; returns the fires expected within the run.
        std::function<int(const std::shared_ptr<Timer>&)> act;
        bool validAfter;
    };
    const Case cases[] = {
        {"single fires once", 10ms, false, [](auto&) { return 1; }, false},
        {"repeating keeps firing", 30ms, true, [](auto&) { return 3; }, true},
        {"parked stays silent", 30ms, true,
         [](auto& t) {
             t->park();
             return 0;
         },
         true},
        {"invalidated stays silent", 30ms, true,
         [](auto& t) {
             t->invalidate();
             return 0;
         },
         false},
        {"moved earlier fires then", 10s, false,
         [](auto& t) {
             t->setFireDate(Timer::Clock::now());
             return 1;
         },
         false},
    };
    for (const Case& c : cases) {
        int fires = 0;
        auto timer = Timer::create(c.interval, c.repeats, [&] { ++fires; });
        const int expected = c.act(timer);
        RunLoop::current()->runUntil([&] { return fires >= std::max(expected, 1); },
                                     RunLoop::Clock::now() + (expected == 0 ? 200ms : 5s));
        EXPECT_EQ(fires, expected) << c.name;
        EXPECT_EQ(timer->isValid(), c.validAfter) << c.name;
        timer->invalidate();
    }
}

TEST(TimerTest, AFireMayInvalidateOrReArmItsOwnTimer) {
    int fires = 0;
    std::shared_ptr<Timer> timer;
    timer = Timer::create(10ms, true, [&] {
        if (++fires == 3) {
            timer->invalidate();
        }
    });
    RunLoop::current()->runFor(300ms);
    EXPECT_EQ(fires, 3);

    int rearmed = 0;
    std::shared_ptr<Timer> single;
    single = Timer::create(10ms, false, [&] {
        ++rearmed;
        single->setFireDate(Timer::Clock::now()); // a fired single timer is spent: ignored
    });
    RunLoop::current()->runFor(200ms);
    EXPECT_EQ(rearmed, 1);
}

TEST(TimerTest, DroppingTheLastReferenceStopsIt) {
    Thread worker(QStringLiteral("test.timer"));
    worker.start();
    // The worker is held busy until the timer is gone, so that it cannot fire before.
    std::binary_semaphore released(0);
    worker.runLoop()->post([&] { released.try_acquire_for(10s); });
    std::atomic<int> fires{0};
    auto timer = Timer::create(
        1ms, true, [&] { ++fires; }, worker.runLoop());
    timer.reset();
    released.release();
    // Long past the timer's date, the worker serves its loop for a while.
    std::atomic<bool> served{false};
    worker.runLoop()->post([&] {
        RunLoop::current()->runFor(100ms);
        served = true;
    });
    ASSERT_TRUE(waitHere([&] { return served.load(); }));
    EXPECT_EQ(fires.load(), 0);
    EXPECT_EQ(Timer::create(
                  20ms, true, [] {}, nullptr),
              nullptr);
}

TEST(TimerTest, ATimerOutlivesItsThread) {
    tavmesh::platform::LogCapture log;
    std::shared_ptr<Timer> timer;
    std::atomic<int> fires{0};
    {
        Thread worker(QStringLiteral("test.gone"));
        worker.start();
        timer = Timer::create(
            10s, true, [&] { ++fires; }, worker.runLoop());
        ASSERT_TRUE(timer);
        // Served once, so the timer is armed on the worker before the thread goes.
        std::atomic<bool> armed{false};
        worker.runLoop()->post([&] { armed = true; });
        ASSERT_TRUE(waitHere([&] { return armed.load(); }));
    }
    EXPECT_TRUE(timer->runLoop()->hasEnded());
    timer->setFireDate(Timer::Clock::now());
    timer->park();
    EXPECT_TRUE(timer->isValid());
    timer->invalidate();
    EXPECT_FALSE(timer->isValid());
    EXPECT_EQ(fires.load(), 0);
    EXPECT_TRUE(log.contains(QStringLiteral("\"test.gone\" no longer serves its run loop")));
    EXPECT_EQ(Timer::create(
                  1ms, false, [] {}, timer->runLoop()),
              nullptr);
    timer.reset();
}
