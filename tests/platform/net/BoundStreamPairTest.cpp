/*
 * Tests an in-memory byte pipe with a fixed capacity, whose writing end reports events through a
 * run loop and whose reading end is polled or woken by a callback. Each test that writes schedules
 * the writer on a run loop first and then opens it. Reads and writes return at once with a byte
 * count, 0 or -1, and the two sides learn of each other's progress through events, wakeups and
 * those results. Some tests deliver the events on another thread, which the recorder allows for
 * with a lock.
 */
#include "platform/net/BoundStreamPair.h"

#include "platform/runloop/RunLoop.h"
#include "platform/runloop/Thread.h"
#include "tests/support/EventLoopWait.h"

#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>

using namespace std::chrono_literals;
using tavmesh::platform::BoundStreamPair;
using tavmesh::platform::RunLoop;
using tavmesh::platform::StreamEvent;
using tavmesh::platform::StreamWriterHandler;
using tavmesh::test::waitUntil;

namespace {

// Keeps each event together with the thread it arrived on. Events can come from a worker while the
// test thread is counting, so both take the mutex.
class Recorder : public StreamWriterHandler {
public:
    void streamHandleEvent(BoundStreamPair&, StreamEvent event) override {
        std::lock_guard lock(mutex);
        events.push_back(event);
        threads.push_back(QThread::currentThread());
    }
    int count(StreamEvent event) {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count(events.begin(), events.end(), event));
    }
    std::mutex mutex;
    std::vector<StreamEvent> events;
    std::vector<QThread*> threads;
};

} // namespace

TEST(BoundStreamPair, WritesWhatFitsAndReadsInOrder) {
    auto pair = BoundStreamPair::create(8);
    pair->scheduleWriter(RunLoop::current());
    char out[16] = {};
    EXPECT_EQ(pair->write("abc", 3), -1) << "not open yet";
    pair->openWriter();
    // For the reader -1 means nothing yet and 0 means the end of the stream; mixing them up would
    // end a transfer too early.
    EXPECT_EQ(pair->read(out, sizeof(out)), -1) << "nothing there yet";
    EXPECT_EQ(pair->write("abcdef", 6), 6);
    // Six of the eight bytes are taken, so only g and h fit. A short count is not an error, and
    // the caller has to offer the rest again; once the pipe is full, a write returns 0.
    EXPECT_EQ(pair->write("ghijk", 5), 2);
    EXPECT_FALSE(pair->hasSpaceAvailable());
    EXPECT_EQ(pair->write("x", 1), 0);
    EXPECT_EQ(pair->read(out, 5), 5);
    EXPECT_EQ(std::string(out, 5), "abcde");
    // Wraps around the end of the ring.
    EXPECT_EQ(pair->write("lmnop", 5), 5);
    // Three old bytes, fgh, and five new ones fill the pipe again. A single read has to join the
    // two parts in the order they were written.
    EXPECT_EQ(pair->read(out, sizeof(out)), 8);
    EXPECT_EQ(std::string(out, 8), "fghlmnop");
    pair->closeWriter();
    EXPECT_EQ(pair->read(out, sizeof(out)), 0) << "end of stream";
    EXPECT_EQ(pair->write("x", 1), -1);
    EXPECT_FALSE(BoundStreamPair::create(0));
}

TEST(BoundStreamPair, ReportsOpenAndSpaceOnTheChosenThreadOncePerWrite) {
    QThread worker;
    worker.start();
    Recorder recorder;
    auto pair = BoundStreamPair::create(4);
    pair->setWriterHandler(&recorder);
    pair->scheduleWriter(RunLoop::forThread(&worker));
    pair->openWriter();
    ASSERT_TRUE(waitUntil([&] { return recorder.count(StreamEvent::HasSpaceAvailable) == 1; }));
    // The open event comes before the first report of space, so it is already recorded when the
    // wait above ends.
    EXPECT_EQ(recorder.events.front(), StreamEvent::OpenCompleted);

    // Filling the pipe reports no room; draining it reports room again, once.
    ASSERT_EQ(pair->write("abcd", 4), 4);
    char out[4];
    // The first read makes room after a full pipe and calls for a report. The second makes more
    // room, but must add no report, because nothing was written in between.
    ASSERT_EQ(pair->read(out, 2), 2);
    ASSERT_EQ(pair->read(out, 2), 2);
    ASSERT_TRUE(waitUntil([&] { return recorder.count(StreamEvent::HasSpaceAvailable) == 2; }));
    // The condition never holds, so this simply allows 50 ms for a surplus report to arrive.
    waitUntil([] { return false; }, 50ms);
    EXPECT_EQ(recorder.count(StreamEvent::HasSpaceAvailable), 2) << "no write since the last report";
    {
        std::lock_guard lock(recorder.mutex);
        for (QThread* thread : recorder.threads) {
            EXPECT_EQ(thread, &worker);
        }
    }
    // The handler is a local of this test; it is detached before the worker stops and the recorder
    // goes away.
    pair->setWriterHandler(nullptr);
    worker.quit();
    worker.wait();
}

TEST(BoundStreamPair, ClosedReaderEndsOrBreaksTheWriter) {
    for (bool withError : {false, true}) {
        Recorder recorder;
        auto pair = BoundStreamPair::create(16);
        pair->setWriterHandler(&recorder);
        pair->scheduleWriter(RunLoop::current());
        pair->openWriter();
        // The text decides how the writer hears of it: an empty one means a normal end, any other
        // an error. Either way later writes return -1 and writerError has something to say.
        pair->closeReader(withError ? QStringLiteral("connection failed") : QString());
        const StreamEvent expected = withError ? StreamEvent::ErrorOccurred : StreamEvent::EndEncountered;
        ASSERT_TRUE(waitUntil([&] { return recorder.count(expected) == 1; }));
        EXPECT_EQ(pair->write("x", 1), -1);
        EXPECT_FALSE(pair->writerError().isEmpty());
    }
}

TEST(BoundStreamPair, WakesTheReaderWhenBytesOrTheEndArrive) {
    auto pair = BoundStreamPair::create(16);
    pair->scheduleWriter(RunLoop::current());
    pair->openWriter();
    std::atomic<int> wakeups{0};
    // A wakeup is due only after a read has returned -1, and each such read earns one. The counts
    // are checked without waiting, so the callback must have run by the time write or closeWriter
    // returns.
    pair->setReaderWakeup([&] { ++wakeups; });
    char out[16];
    pair->write("a", 1);
    EXPECT_EQ(wakeups.load(), 0) << "the reader was not waiting";
    EXPECT_EQ(pair->read(out, sizeof(out)), 1);
    EXPECT_EQ(pair->read(out, sizeof(out)), -1);
    pair->write("b", 1);
    EXPECT_EQ(wakeups.load(), 1);
    EXPECT_EQ(pair->read(out, sizeof(out)), 1);
    EXPECT_EQ(pair->read(out, sizeof(out)), -1);
    pair->closeWriter();
    EXPECT_EQ(wakeups.load(), 2);
    EXPECT_EQ(pair->read(out, sizeof(out)), 0);
}

TEST(BoundStreamPair, AWriterOutlivesTheThreadItWasScheduledOn) {
    Recorder recorder;
    auto pair = BoundStreamPair::create(4);
    pair->setWriterHandler(&recorder);
    {
        tavmesh::platform::Thread worker(QStringLiteral("test.writer"));
        worker.start();
        pair->scheduleWriter(worker.runLoop());
        pair->openWriter();
        // Waits until events have really been delivered on the worker; its thread object is then
        // destroyed at the end of the block, while the pair is still scheduled on it.
        ASSERT_TRUE(waitUntil([&] { return recorder.count(StreamEvent::HasSpaceAvailable) == 1; }));
    }
    // The pipe itself still works; events for the ended thread are dropped.
    char out[4];
    ASSERT_EQ(pair->write("ab", 2), 2);
    ASSERT_EQ(pair->read(out, sizeof(out)), 2);
    pair->closeReader(QStringLiteral("gone"));
    // With no thread left to deliver an error event, the failed write and writerError are how the
    // writer finds out.
    EXPECT_EQ(pair->write("c", 1), -1);
    EXPECT_EQ(pair->writerError(), QStringLiteral("gone"));
    EXPECT_EQ(recorder.count(StreamEvent::ErrorOccurred), 0);

    pair->setWriterHandler(nullptr);
}
