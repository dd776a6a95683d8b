// Connections that outlive, or are cancelled across, the threads that run them.
#include "platform/net/UrlConnection.h"

#include "platform/log/LogSink.h"
#include "platform/net/BoundStreamPair.h"
#include "platform/runloop/OperationQueue.h"
#include "platform/runloop/RunLoop.h"
#include "platform/runloop/Thread.h"
#include "tests/platform/net/RecordingDelegate.h"
#include "tests/support/EventLoopWait.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/TestHttpServer.h"

#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <semaphore>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

using namespace std::chrono_literals;
using tavmesh::platform::BoundStreamPair;
using tavmesh::platform::LogCapture;
using tavmesh::platform::OperationQueue;
using tavmesh::platform::RunLoop;
using tavmesh::platform::StreamEvent;
using tavmesh::platform::StreamWriterHandler;
using tavmesh::platform::Thread;
using tavmesh::platform::UrlConnection;
using tavmesh::platform::UrlRequest;
using tavmesh::test::RecordingDelegate;
using tavmesh::test::TestHttpServer;
using tavmesh::test::waitUntil;

namespace {

// Answers the head and a first piece, then holds the reply open until the server stops.
std::unique_ptr<TestHttpServer> startHoldingServer() {
    // A connection to this server gets data but no end of its own for 30 s, so an end seen earlier
    // has another cause.
    return TestHttpServer::startHttp([](TestHttpServer::Exchange& ex) {
        ex.readBody();
        ex.beginChunked(200);
        ex.writeChunk("first");
        ex.pause(30s);
    });
}

UrlRequest post(const QString& url) {
    UrlRequest request;
    request.url = url;
    request.body = "x";
    return request;
}

bool hasData(RecordingDelegate& delegate) {
    // The callbacks fill `pieces` on the connection's own thread, hence the lock.
    std::lock_guard lock(delegate.mutex);
    return !delegate.pieces.isEmpty();
}

} // namespace

TEST(UrlConnectionLifetime, ACancelAfterItsThreadEndedLetsGoOfIt) {
    // The thread is over in both rounds, but its QThread object still exists in one and is gone in
    // the other; the cancel must cope with either.
    for (bool threadDeleted : {false, true}) {
        SCOPED_TRACE(threadDeleted ? "thread deleted" : "thread kept");
        auto server = startHoldingServer();
        RecordingDelegate delegate;
        std::shared_ptr<UrlConnection> connection;
        // The thread sees the reply begin and ends with the connection still open.
        QThread* owner = QThread::create([&] {
            connection = UrlConnection::create(post(server->url()), &delegate);
            connection->start();
            // Waiting here serves the thread's events, without which the reply could not come in.
            // The thread then ends with no cancel.
            waitUntil([&] { return hasData(delegate); });
        });
        owner->start();
        ASSERT_TRUE(owner->wait(10000));
        ASSERT_TRUE(hasData(delegate));
        if (threadDeleted) {
            delete owner;
        }
        std::weak_ptr<UrlConnection> watch = connection;
        // The owning thread can no longer run anything, so this call has to drop whatever still
        // holds the connection.
        connection->cancel();
        connection.reset();
        // The test gave up its own pointer just above; anything else still holding the connection
        // would show here.
        EXPECT_TRUE(watch.expired());
        // A cancel is silent: the delegate hears of neither a finish nor a failure.
        EXPECT_FALSE(delegate.isEnded());
        if (!threadDeleted) {
            delete owner;
        }
    }
}

TEST(UrlConnectionLifetime, ACancelAfterTheEndLetsGoOfItAtOnce) {
    auto server = TestHttpServer::startHttp([](TestHttpServer::Exchange& ex) {
        ex.readBody();
        ex.respond(200, "done");
    });
    Thread owner(QStringLiteral("test.owner"));
    owner.start();
    RecordingDelegate delegate;
    std::shared_ptr<UrlConnection> connection;
    owner.runLoop()->post([&] {
        connection = UrlConnection::create(post(server->url()), &delegate);
        connection->start();
    });
    ASSERT_TRUE(waitUntil([&] { return delegate.isEnded(); }));
    // The owner is held busy: nothing posted to it could run now.
    std::binary_semaphore release(0);
    std::atomic<bool> busy{false};
    owner.runLoop()->post([&] {
        busy = true;
        // The time limit lets the owner's loop go on by itself should the release never come.
        release.try_acquire_for(10s);
    });
    // Cancelling before the owner is really blocked would let it run posted work, and the check
    // below could pass for the wrong reason.
    ASSERT_TRUE(waitUntil([&] { return busy.load(); }));
    std::weak_ptr<UrlConnection> watch = connection;
    connection->cancel();
    connection.reset();
    // The owner is still blocked, so the connection was let go by the cancelling thread itself and
    // not by work posted to the owner.
    EXPECT_TRUE(watch.expired());
    release.release();
    // The late cancel adds no event after the finish.
    EXPECT_EQ(delegate.events.last(), QStringLiteral("finished"));
}

TEST(UrlConnectionLifetime, AThreadThatServesNoEventsCannotStartOne) {
    auto server = startHoldingServer();
    LogCapture log;
    RecordingDelegate delegate;
    // Begins as true, so that the false seen after the join can only come from `start()`.
    std::atomic<bool> started{true};
    // A `std::thread` on purpose: a QThread would be one that Qt started, and the refusal would
    // not occur.
    std::thread plain([&] {
#if defined(__SANITIZE_ADDRESS__)
        // Qt never frees its record of a thread it did not start; that is not ours to report.
        __lsan_disable();
#endif
        auto connection = UrlConnection::create(post(server->url()), &delegate);
        started = connection->start();
#if defined(__SANITIZE_ADDRESS__)
        __lsan_enable();
#endif
    });
    plain.join();
    EXPECT_FALSE(started.load());
    EXPECT_TRUE(log.contains(QStringLiteral("UrlConnection: the connection to 127.0.0.1 is not started: its thread "
                                            "serves no events (Qt did not start it)")));
}

TEST(UrlConnectionLifetime, AConnectionLeftRunningByAPoolOperationFails) {
    auto server = startHoldingServer();
    LogCapture log;
    RecordingDelegate delegate;
    std::shared_ptr<UrlConnection> connection;
    std::atomic<QThread*> worker{nullptr};
    // A single worker runs the operation. Declared after the locals the operation refers to, the
    // queue is destroyed before them.
    OperationQueue queue(1, QStringLiteral("test.pool"));
    queue.addOperation([&] {
        worker = QThread::currentThread();
        connection = UrlConnection::create(post(server->url()), &delegate);
        // The operation returns right after this, while the server would hold the reply open for
        // 30 s; only the operation's return can end the connection.
        connection->start();
    });
    ASSERT_TRUE(waitUntil([&] { return delegate.isEnded(); }));
    EXPECT_EQ(delegate.events, QStringList{QStringLiteral("failed")});
    // One entry: the failure is reported on the worker that started the connection, and nothing
    // was reported before it.
    EXPECT_EQ(delegate.threads, QList<QThread*>{worker.load()});
    EXPECT_TRUE(log.contains(QStringLiteral("UrlConnection: the connection to 127.0.0.1 fails: the pool operation that "
                                            "started it returned before it ended")));
    connection->cancel();
}

TEST(UrlConnectionLifetime, ASharedDelegateLivesUntilItsConnectionEnds) {
    // The delegate owns its connection: only the end, or a cancel, breaks the cycle.
    struct Owning : RecordingDelegate {
        std::shared_ptr<UrlConnection> connection;
    };
    for (bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "cancelled" : "ended");
        auto server = cancelled ? startHoldingServer() : TestHttpServer::startHttp([](TestHttpServer::Exchange& ex) {
            ex.readBody();
            ex.respond(200, "done");
        });
        auto delegate = std::make_shared<Owning>();
        // Passes the shared pointer itself, where the other tests pass a bare one, so the
        // connection shares ownership of its delegate and the two hold each other.
        delegate->connection = UrlConnection::create(post(server->url()), delegate);
        ASSERT_TRUE(delegate->connection->start());
        std::weak_ptr<Owning> watchDelegate = delegate;
        std::weak_ptr<UrlConnection> watchConnection = delegate->connection;
        if (cancelled) {
            ASSERT_TRUE(waitUntil([&] { return hasData(*delegate); }));
            // A pointer of the test's own, needed to reach the connection once `delegate` is given
            // up. It goes with this block, before the last check.
            auto connection = delegate->connection;
            delegate.reset();
            // Only the connection holds the delegate now.
            EXPECT_FALSE(watchDelegate.expired());
            connection->cancel();
            // Checked without waiting: the cancel lets go of the delegate before it returns.
            EXPECT_TRUE(watchDelegate.expired());
        } else {
            // Given up before the test waits for the end, so from here on the running connection
            // alone keeps the delegate alive.
            delegate.reset();
            ASSERT_TRUE(waitUntil([&] { return watchDelegate.expired(); }));
        }
        // The delegate held a pointer to its connection, so the connection can only go once the
        // delegate has gone.
        EXPECT_TRUE(watchConnection.expired());
    }
}

TEST(UrlConnectionLifetime, ACancelFromAnotherThreadEndsAStreamedUpload) {
    std::mutex mutex;
    std::string arrived;
    std::atomic<bool> uploadEnded{false};
    auto server = TestHttpServer::startHttp([&](TestHttpServer::Exchange& ex) {
        // Reads until no further piece comes. The handler never answers, so `uploadEnded` tells
        // that the server saw the body stop.
        while (auto piece = ex.readSome()) {
            std::lock_guard lock(mutex);
            arrived += *piece;
        }
        uploadEnded = true;
    });
    struct Writer : StreamWriterHandler {
        void streamHandleEvent(BoundStreamPair&, StreamEvent event) override {
            if (event == StreamEvent::ErrorOccurred) {
                ++errors;
            }
        }
        std::atomic<int> errors{0};
    } writer;
    // Written from here, sent by a connection of the owner's thread.
    auto pair = BoundStreamPair::create(1024);
    pair->setWriterHandler(&writer);
    // Writer events are tied to this thread's loop, so the error after the cancel arrives while
    // `waitUntil` below serves it.
    pair->scheduleWriter(RunLoop::current());
    pair->openWriter();
    UrlRequest request;
    request.url = server->url(QStringLiteral("/St"));
    request.bodyStream = pair;
    Thread owner(QStringLiteral("test.uploader"));
    owner.start();
    RecordingDelegate delegate;
    std::shared_ptr<UrlConnection> connection;
    std::atomic<bool> started{false};
    owner.runLoop()->post([&] {
        connection = UrlConnection::create(request, &delegate);
        started = connection->start();
    });
    ASSERT_TRUE(waitUntil([&] { return started.load(); }));
    ASSERT_EQ(pair->write("head", 4), 4);
    // Makes sure the upload is under way: the server must hold the first piece before the cancel,
    // or the test would not cover a running stream.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return arrived == "head";
    }));

    // Called on the test's thread, although the connection runs on the owner's.
    connection->cancel();
    EXPECT_TRUE(waitUntil([&] { return writer.errors.load() == 1; }));
    // The cancel has to reach the writing end as well: later writes return -1 and an error text is
    // set, so a writer does not go on filling a stream that nobody reads.
    EXPECT_EQ(pair->write("more", 4), -1);
    EXPECT_FALSE(pair->writerError().isEmpty());
    EXPECT_TRUE(waitUntil([&] { return uploadEnded.load(); }));
    EXPECT_FALSE(delegate.isEnded());
    // The pair was given a bare pointer to `writer`, so it is detached before the test's locals
    // go.
    pair->setWriterHandler(nullptr);
}
