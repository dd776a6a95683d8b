/*
 * Checks what a RunLoop promises to those who wait on it and to those who post to it. Work is
 * handed over with post() or perform() and runs only when the loop's own thread serves it, chiefly
 * inside runUntil(), which returns whether its condition was met by the deadline. The tests go
 * through waits on a worker, nested waits, waits from the wrong thread, and loops whose thread has
 * ended or was not started by Qt.
 */
#include "platform/runloop/RunLoop.h"

#include "platform/log/LogSink.h"
#include "platform/runloop/Thread.h"
#include "platform/runloop/Timer.h"

#include <QCoreApplication>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

using namespace std::chrono_literals;
using tavmesh::platform::RunLoop;
using tavmesh::platform::Thread;
using tavmesh::platform::Timer;

namespace {

// Serves the calling thread's loop until `done` holds, and returns false once the time is up. The
// tests wait this way because functions posted to this thread would not run during a plain sleep.
bool waitHere(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    return RunLoop::current()->runUntil(done, RunLoop::Clock::now() + timeout);
}

} // namespace

// The task posted to the worker starts a wait of its own, and that wait has to serve both a timer
// made on the worker and a function posted from here. The thread checks show that both ran on the
// worker, though its first task had not returned yet.
TEST(RunLoopTest, AWaitOnAThreadKeepsItsTimersAndPostedTasksRunning) {
    Thread worker(QStringLiteral("test.worker"));
    worker.start();

    std::atomic<bool> waiting{false}, finished{false}, waitResult{false};
    std::atomic<QThread*> timerThread{nullptr}, postedThread{nullptr};
    std::atomic<bool> posted{false};
    worker.runLoop()->post([&] {
        // Plain, unlike `posted`, because the timer's callback and the wait's condition both run
        // on the worker.
        bool fired = false;
        auto timer = Timer::create(20ms, false, [&] {
            fired = true;
            timerThread = QThread::currentThread();
        });
        waiting = true;
        waitResult =
            RunLoop::current()->runUntil([&] { return fired && posted.load(); }, RunLoop::Clock::now() + 5s);
        finished = true;
    });

    // Holds the next post back until the worker's task has begun, so the function must be served
    // from within that task's wait.
    ASSERT_TRUE(waitHere([&] { return waiting.load(); }));
    tavmesh::platform::perform(worker.runLoop(), [&] {
        postedThread = QThread::currentThread();
        posted = true;
        RunLoop::current()->wakeUp();
    });
    ASSERT_TRUE(waitHere([&] { return finished.load(); }));
    EXPECT_TRUE(waitResult.load());
    EXPECT_EQ(timerThread.load(), worker.qThread());
    EXPECT_EQ(postedThread.load(), worker.qThread());
}

// Here waitHere() runs the outer callback, which calls runUntil() on the same loop before it
// returns. The inner task therefore has to appear between the two entries of the outer one. All of
// this happens on a single thread, so plain variables are enough.
TEST(RunLoopTest, AWaitNestedInsideACallbackOfTheSameLoopWorks) {
    auto loop = RunLoop::current();
    QStringList order;
    bool innerResult = false;
    bool outerDone = false;
    int timerFires = 0;
    std::shared_ptr<Timer> timer;

    loop->post([&] {
        order << "outer callback";
        bool innerDone = false;
        loop->post([&] {
            order << "inner task";
            innerDone = true;
        });
        timer = Timer::create(10ms, false, [&] { ++timerFires; });
        // Needs the posted task as well as the 10 ms timer, so a nested wait that served only one
        // of them would return false after 5 s.
        innerResult =
            loop->runUntil([&] { return innerDone && timerFires == 1; }, RunLoop::Clock::now() + 5s);
        order << "outer callback returns";
        outerDone = true;
    });

    EXPECT_TRUE(waitHere([&] { return outerDone; }));
    EXPECT_TRUE(innerResult);
    EXPECT_EQ(order, QStringList({"outer callback", "inner task", "outer callback returns"}));
}

TEST(RunLoopTest, AWaitThatIsNotAnsweredEndsAtItsDeadline) {
    const auto deadline = RunLoop::Clock::now() + 150ms;
    EXPECT_FALSE(RunLoop::current()->runUntil([] { return false; }, deadline));
    EXPECT_GE(RunLoop::Clock::now(), deadline);
}

// This thread does not own the worker's loop, so a wait on it is turned down with false at once;
// with kDistantFuture it would otherwise hang. A condition that already holds still gives true, as
// there is nothing to wait for.
TEST(RunLoopTest, WaitsRunOnlyOnTheLoopsOwnThread) {
    Thread worker(QStringLiteral("test.worker"));
    EXPECT_FALSE(worker.runLoop()->runFor(10ms));
    EXPECT_FALSE(worker.runLoop()->runUntil([] { return false; }, RunLoop::kDistantFuture));
    EXPECT_TRUE(worker.runLoop()->runUntil([] { return true; }, RunLoop::kDistantFuture));
}

TEST(RunLoopTest, PostedFunctionsNeverRunInlineAndReachTheMainThread) {
    bool ran = false;
    RunLoop::current()->post([&] { ran = true; });
    // Nothing has served the loop since the post, so a true value here would mean that post()
    // called the function itself.
    EXPECT_FALSE(ran);
    EXPECT_TRUE(waitHere([&] { return ran; }));

    ASSERT_EQ(RunLoop::main(), RunLoop::current());
    std::atomic<QThread*> ranOn{nullptr};
    Thread worker(QStringLiteral("test.worker"),
                  [&] { tavmesh::platform::performOnMainThread([&] { ranOn = QThread::currentThread(); }); });
    worker.start();
    EXPECT_TRUE(waitHere([&] { return ranOn.load() != nullptr; }));
    EXPECT_EQ(ranOn.load(), QCoreApplication::instance()->thread());
}

// Such a thread gets no timers and no posted functions: create() returns null and post() returns
// false. runUntil() must still notice a condition that another thread fulfils, although nobody
// wakes the loop.
TEST(RunLoopTest, AWaitOnAThreadQtDidNotStartStillSeesItsCondition) {
    std::atomic<bool> flag{false};
    std::atomic<bool> result{false};
    std::atomic<bool> timerRefused{false};
    std::atomic<bool> postRefused{false};
    tavmesh::platform::LogCapture log;
    std::thread plain([&] {
#if defined(__SANITIZE_ADDRESS__)
        // Qt never frees its record of a thread it did not start; that is not ours to report.
        __lsan_disable();
#endif
        timerRefused = Timer::create(10ms, false, [] {}) == nullptr;
        postRefused = !RunLoop::current()->post([] {});
        result = RunLoop::current()->runUntil([&] { return flag.load(); }, RunLoop::Clock::now() + 5s);
#if defined(__SANITIZE_ADDRESS__)
        __lsan_enable();
#endif
    });
    // Gives the thread time to be inside its wait before the flag changes, so that the condition
    // is not met at the first look.
    std::this_thread::sleep_for(50ms);
    flag = true;
    plain.join();
    EXPECT_TRUE(result.load());
    EXPECT_TRUE(timerRefused.load());
    EXPECT_TRUE(postRefused.load());
    EXPECT_TRUE(log.contains(QStringLiteral("serves no run loop (Qt did not start it)")));
}

// Follows a RunLoop handle beyond the end of its thread. What was posted but never run is
// destroyed, later posts are refused, and calls on the handle return without a live thread behind
// them.
TEST(RunLoopTest, AHandleOutlivesItsThread) {
    tavmesh::platform::LogCapture log;
    auto resource = std::make_shared<int>(0);
    std::weak_ptr<int> watch = resource;
    std::shared_ptr<RunLoop> loop;
    QThread* finishedThread = nullptr;
    {
        // The body never serves its loop: what is posted to it is never run.
        Thread worker(QStringLiteral("test.short"), [] {});
        loop = worker.runLoop();
        EXPECT_TRUE(loop->post([resource] { ADD_FAILURE() << "ran on a thread that never served it"; }));
        // Leaves the posted function as the only owner of the resource, so `watch` expires exactly
        // when that function is destroyed.
        resource.reset();
        worker.start();
        ASSERT_TRUE(worker.join(5s));
        EXPECT_TRUE(watch.expired()) << "what was posted and never run is destroyed when the thread ends";
        EXPECT_TRUE(loop->hasEnded());
        EXPECT_EQ(loop->thread(), nullptr);
        EXPECT_FALSE(loop->servesEvents());
        finishedThread = worker.qThread();
        // A finished thread that still exists answers an ended loop, not a new live one.
        EXPECT_TRUE(RunLoop::forThread(finishedThread)->hasEnded());
    }
    auto late = std::make_shared<int>(0);
    watch = late;
    // With the local reference dropped next, `watch` could stay alive only if the loop had kept
    // the function it refused.
    EXPECT_FALSE(loop->post([late] {}));
    late.reset();
    EXPECT_TRUE(watch.expired()) << "a refused function is destroyed at once";
    EXPECT_FALSE(tavmesh::platform::perform(loop, [] {}));
    loop->wakeUp();
    EXPECT_FALSE(loop->runFor(10ms));
    // Both post() and perform() were refused above, yet the message must appear a single time.
    EXPECT_EQ(log.lines().count(QStringLiteral("RunLoop: the thread \"test.short\" no longer serves its run loop; "
                                               "what is posted to it is dropped")),
              1)
        << "said once per loop";
}

TEST(RunLoopTest, ADeferredDeleteReachesAThreadThatOnlyWaits) {
    // The default body serves its loop only through waits, never through a Qt event loop of its own.
    Thread worker(QStringLiteral("test.waits"));
    worker.start();
    std::atomic<QObject*> made{nullptr};
    std::atomic<bool> destroyed{false};
    worker.runLoop()->post([&] {
        // A QObject belongs to the thread that creates it, so deleteLater() called from the test's
        // thread sends its event to the worker. Only the worker's waits can then deliver it.
        auto* object = new QObject;
        QObject::connect(object, &QObject::destroyed, [&] { destroyed = true; });
        made = object;
    });
    ASSERT_TRUE(waitHere([&] { return made.load() != nullptr; }));
    made.load()->deleteLater();
    EXPECT_TRUE(waitHere([&] { return destroyed.load(); }));
}
