/*
 * Checks how a Thread starts, is cancelled and ends. cancel() asks, and join() or the destructor
 * waits; a body answers by returning from runUntilCancelled(), and a Thread without a body serves
 * its loop until it is cancelled. State that outlives the worker is declared before it.
 */
#include "platform/runloop/Thread.h"

#include <QPointer>
#include <atomic>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using tavmesh::platform::RunLoop;
using tavmesh::platform::Thread;

namespace {

bool waitHere(const std::function<bool()>& done) {
    return RunLoop::current()->runUntil(done, RunLoop::Clock::now() + 5s);
}

} // namespace

TEST(ThreadTest, CancellingAThreadWhoseLoopSleepsEndsItAtOnce) {
    Thread worker(QStringLiteral("test.sleeper"));
    std::atomic<bool> served{false};
    // Posted before the start: runs once the thread serves its loop.
    worker.runLoop()->post([&] { served = true; });
    worker.start();
    ASSERT_TRUE(waitHere([&] { return served.load(); }));
    EXPECT_TRUE(worker.isRunning());

    // With its one posted function done, the worker's loop has nothing left to wake it, so
    // cancel() has to do so for join() to succeed.
    worker.cancel();
    EXPECT_TRUE(worker.join(5s));
    EXPECT_TRUE(worker.isFinished());
    EXPECT_TRUE(worker.isCancelled());
}

TEST(ThreadTest, ABodyRunsOnItsNamedThreadUntilCancelled) {
    std::atomic<Thread*> current{nullptr};
    QString osName;
    std::atomic<bool> bodyReturned{false};
    Thread* self = nullptr;
    Thread worker(QStringLiteral("test.body"), [&] {
        current = Thread::current();
        osName = QThread::currentThread()->objectName();
        Thread::current()->runUntilCancelled();
        bodyReturned = true;
    });
    self = &worker;
    worker.start();
    ASSERT_TRUE(waitHere([&] { return current.load() != nullptr; }));
    EXPECT_FALSE(bodyReturned.load());

    worker.cancel();
    ASSERT_TRUE(worker.join(5s));
    EXPECT_TRUE(bodyReturned.load());
    EXPECT_EQ(current.load(), self);
    // Safe to read without a lock only because join() has returned: the body wrote this string on
    // the worker.
    EXPECT_EQ(osName, QStringLiteral("test.body"));
    // The test's own thread was not started through Thread, so it has no current one.
    EXPECT_EQ(Thread::current(), nullptr);
}

// The body returns only after a cancel and nobody calls cancel() here, so the destructor must do
// that and wait for the body to finish.
TEST(ThreadTest, DestroyingARunningThreadCancelsAndJoinsIt) {
    std::atomic<bool> bodyReturned{false};
    {
        Thread worker(QStringLiteral("test.owned"), [&] {
            Thread::current()->runUntilCancelled();
            bodyReturned = true;
        });
        worker.start();
    }
    EXPECT_TRUE(bodyReturned.load());
}

// The destructor runs on the very thread it would normally join, so it cannot wait for its end.
// The test keeps the loop handle and a QPointer to follow that end, and leaves `worker` alone once
// the deletion is posted.
TEST(ThreadTest, AThreadDeletedByAFunctionOnItsOwnLoopEndsCleanly) {
    auto* worker = new Thread(QStringLiteral("test.self"));
    std::shared_ptr<RunLoop> loop = worker->runLoop();
    QPointer<QThread> qThread = worker->qThread();
    worker->start();
    loop->post([worker] { delete worker; });
    EXPECT_TRUE(waitHere([&] { return loop->hasEnded(); }));
    // The QThread deletes itself once it has finished.
    EXPECT_TRUE(waitHere([&] { return qThread.isNull(); }));
}
