/*
 * Drives UrlConnection against HTTP servers run by the test itself and compares what a
 * RecordingDelegate collected with what the server saw. The usual path is a UrlRequest, create()
 * with a delegate, start(), then waitUntil(), which turns the calling thread's event loop so that
 * the callbacks can come in. The server's handlers run on other threads, so what they share with a
 * test sits behind a mutex, an atomic or a semaphore. Such shared state is declared ahead of the
 * server whose handler refers to it, and so outlives it.
 */
#include "platform/net/UrlConnection.h"

#include "platform/net/BoundStreamPair.h"
#include "platform/runloop/RunLoop.h"
#include "tests/platform/net/RecordingDelegate.h"
#include "tests/support/EventLoopWait.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/TestHttpServer.h"

#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <semaphore>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
using tavmesh::platform::BoundStreamPair;
using tavmesh::platform::RunLoop;
using tavmesh::platform::UrlConnection;
using tavmesh::platform::UrlRequest;
using tavmesh::test::RecordingDelegate;
using tavmesh::test::TestHttpServer;
using tavmesh::test::waitUntil;

namespace {

// What a handler saw of its request. The handler writes it on the server's thread and the test
// reads it on its own, so both sides take the mutex.
struct Seen {
    std::mutex mutex;
    std::string method, target, body, expect, contentType, transferEncoding, custom;
    bool hasExpect = false;
};

// Builds a handler that reads the whole body, notes the request in `seen` and answers with "echo:"
// and the same body: "from worker" comes back as "echo:from worker". The handler keeps only a
// reference, so `seen` must live as long as the server does.
TestHttpServer::Handler recordAndEcho(Seen& seen, int status = 200) {
    return [&seen, status](TestHttpServer::Exchange& ex) {
        std::string body = ex.readBody();
        {
            // The notes are made before the response is sent, so a test that has seen the exchange
            // end finds them filled in. The lock is given up before respond(), which keeps network
            // writes out of it.
            std::lock_guard lock(seen.mutex);
            seen.method = ex.method();
            seen.target = ex.target();
            seen.body = body;
            seen.hasExpect = ex.hasHeader("Expect");
            seen.transferEncoding = ex.header("Transfer-Encoding");
            seen.custom = ex.header("X-Test");
        }
        ex.respond(status, "echo:" + body);
    };
}

// Leaves the method at the request's default. The tests count on that being POST, and the first
// one checks it through `seen.method`.
UrlRequest post(const QString& url, const QByteArray& body) {
    UrlRequest request;
    request.url = url;
    request.body = body;
    return request;
}

} // namespace

// The handler answers 201 and not the helper's default of 200, so the status check shows that the
// server's own code is passed on.
TEST(UrlConnection, PostsFixedBodyAndReportsResponseDataAndEnd) {
    Seen seen;
    auto server = TestHttpServer::startHttp(recordAndEcho(seen, 201));
    // Larger than the size at which clients like to ask for "100-continue".
    const QByteArray body(5000, 'x');
    UrlRequest request = post(server->url(QStringLiteral("/servlet/Repo?a=1")), body);
    request.headers.append(qMakePair(QByteArray("X-Test"), QByteArray("yes")));
    RecordingDelegate delegate;
    auto connection = UrlConnection::create(request, &delegate);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->start());
    // The callbacks are delivered on this thread, so they can come only while this wait turns its
    // loop. A blocking wait here would never see the end.
    ASSERT_TRUE(waitUntil([&] { return delegate.isEnded(); }));

    // Just the first and the last event are compared: how many "data" events lie between them
    // depends on how the body is split on its way.
    EXPECT_EQ(delegate.events.first(), QStringLiteral("response")) << delegate.error.toStdString();
    EXPECT_EQ(delegate.events.last(), QStringLiteral("finished"));
    EXPECT_EQ(delegate.status, 201);
    EXPECT_TRUE(delegate.http);
    EXPECT_EQ(delegate.body, QByteArray("echo:") + body);
    for (QThread* thread : delegate.threads) {
        EXPECT_EQ(thread, QThread::currentThread());
    }
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/servlet/Repo?a=1");
    EXPECT_EQ(seen.body, body.toStdString());
    // A client that sends this header holds its body back until the server gives an interim
    // answer, which would delay each large post.
    EXPECT_FALSE(seen.hasExpect);
    EXPECT_EQ(seen.custom, "yes");
}

// The handler echoes whatever body it read, so an answer of exactly "echo:" shows that the request
// carried none.
TEST(UrlConnection, GetsWithoutBody) {
    Seen seen;
    auto server = TestHttpServer::startHttp(recordAndEcho(seen));
    UrlRequest request;
    request.url = server->url(QStringLiteral("/probe"));
    request.method = UrlRequest::Method::Get;
    RecordingDelegate delegate;
    auto connection = UrlConnection::create(request, &delegate);
    ASSERT_TRUE(connection && connection->start());
    ASSERT_TRUE(waitUntil([&] { return delegate.isEnded(); }));
    EXPECT_EQ(delegate.events.last(), QStringLiteral("finished"));
    EXPECT_EQ(delegate.body, QByteArray("echo:"));
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.method, "GET");
}

// The refusal has to come from create() as a null connection, before anything is started and
// without a callback to wait for. The list covers an empty string, text that is no URL, two
// schemes other than HTTP, and an HTTP URL without a host.
TEST(UrlConnection, RefusesUrlsItCannotSend) {
    for (const char* url : {"", "not a url", "ftp://127.0.0.1/x", "file:///etc/passwd", "http://"}) {
        RecordingDelegate delegate;
        EXPECT_FALSE(UrlConnection::create(post(QString::fromLatin1(url), "x"), &delegate)) << url;
    }
}

// The redirect points back at the same server, so a client that followed it would raise
// `redirected` to 1 and end with status 200 and "moved body". The 302 has to reach the delegate as
// an ordinary response, with its own body.
TEST(UrlConnection, DoesNotFollowRedirects) {
    std::atomic<int> redirected{0};
    auto server = TestHttpServer::startHttp([&](TestHttpServer::Exchange& ex) {
        ex.readBody();
        if (ex.target() == "/elsewhere") {
            ++redirected;
            ex.respond(200, "moved body");
            return;
        }
        ex.respond(302, "see elsewhere", {{"Location", "/elsewhere"}});
    });
    RecordingDelegate delegate;
    auto connection = UrlConnection::create(post(server->url(QStringLiteral("/login")), "secret"), &delegate);
    ASSERT_TRUE(connection && connection->start());
    ASSERT_TRUE(waitUntil([&] { return delegate.isEnded(); }));
    EXPECT_EQ(delegate.status, 302);
    EXPECT_EQ(delegate.body, QByteArray("see elsewhere"));
    EXPECT_EQ(redirected.load(), 0);
}

// A refused connection must give a single "failed" event with an error text, and no "response"
// ahead of it.
TEST(UrlConnection, ReportsFailureWhenNobodyListens) {
    // A port bound and never listened on: no one else can take it while the test runs.
    const int bound = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(bound, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // bind() was given port 0, so the kernel picked a free one. getsockname() writes the choice
    // back into `address` in network byte order, hence the ntohs() below.
    ASSERT_EQ(::getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const quint16 port = ntohs(address.sin_port);
    RecordingDelegate delegate;
    auto connection =
        UrlConnection::create(post(QStringLiteral("http://127.0.0.1:%1/").arg(port), "x"), &delegate);
    ASSERT_TRUE(connection && connection->start());
    ASSERT_TRUE(waitUntil([&] { return delegate.isEnded(); }));
    EXPECT_EQ(delegate.events, QStringList{QStringLiteral("failed")});
    EXPECT_FALSE(delegate.error.isEmpty());
    ::close(bound);
}

// Runs the same request twice. In the first round only the environment names the proxy and the
// request must go straight to the server; in the second the request names it and must go there.
// The differing bodies, "direct" and "proxied", tell which of the two answered.
TEST(UrlConnection, GoesThroughAProxyOnlyWhenTheRequestNamesOne) {
    std::atomic<int> direct{0};
    auto server = TestHttpServer::startHttp([&](TestHttpServer::Exchange& ex) {
        ex.readBody();
        ++direct;
        ex.respond(200, "direct");
    });
    std::mutex mutex;
    std::vector<std::string> proxied;
    auto proxy = TestHttpServer::startHttp([&](TestHttpServer::Exchange& ex) {
        ex.readBody();
        std::lock_guard lock(mutex);
        proxied.push_back(ex.target());
        ex.respond(200, "proxied");
    });
    // What the environment names is never used.
    const QByteArray proxyUrl = proxy->url().toUtf8();
    qputenv("http_proxy", proxyUrl);
    qputenv("HTTPS_PROXY", proxyUrl);
    qputenv("ALL_PROXY", proxyUrl);
    // An exception list that covered the loopback address would let the first round pass even if
    // the proxy variables were obeyed.
    qunsetenv("no_proxy");
    qunsetenv("NO_PROXY");
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "named proxy" : "environment only");
        UrlRequest request = post(server->url(QStringLiteral("/servlet")), "login");
        if (named) {
            request.proxy = proxy->url();
        }
        RecordingDelegate delegate;
        auto connection = UrlConnection::create(request, &delegate);
        ASSERT_TRUE(connection && connection->start());
        ASSERT_TRUE(waitUntil([&] { return delegate.isEnded(); }));
        EXPECT_EQ(delegate.body, named ? QByteArray("proxied") : QByteArray("direct"));
    }
    qunsetenv("http_proxy");
    qunsetenv("HTTPS_PROXY");
    qunsetenv("ALL_PROXY");
    EXPECT_EQ(direct.load(), 1);
    std::lock_guard lock(mutex);
    // A plain HTTP request sent by way of a proxy carries the full URL in its request line, so the
    // entry is the server's whole URL and not just "/servlet". The single entry also shows that
    // the first round never touched the proxy.
    EXPECT_EQ(proxied, std::vector<std::string>{server->url(QStringLiteral("/servlet")).toStdString()});
}

// The handler sends one chunk and then falls silent with the response still open, so only the
// request's own 300 ms limit can end the exchange within the 5 s the test waits.
TEST(UrlConnection, IdleTimeOutFailsAQuietExchange) {
    auto server = TestHttpServer::startHttp([](TestHttpServer::Exchange& ex) {
        ex.readBody();
        ex.beginChunked(200);
        ex.writeChunk("first");
        // Well beyond those 5 s, so that an end brought about by the server cannot be mistaken for
        // the time-out.
        ex.pause(30s);
    });
    UrlRequest request = post(server->url(), "x");
    request.idleTimeout = 300ms;
    RecordingDelegate delegate;
    auto connection = UrlConnection::create(request, &delegate);
    ASSERT_TRUE(connection && connection->start());
    ASSERT_TRUE(waitUntil([&] { return delegate.isEnded(); }, 5s));
    // What came in before the time-out is still reported. The failure takes the place of
    // "finished" and is the last event.
    EXPECT_EQ(delegate.events, (QStringList{"response", "data", "failed"}));
    EXPECT_EQ(delegate.body, QByteArray("first"));
}

// The server and the client wait on each other here. If the client gathered the whole response
// before reporting it, the semaphore would stay at 0, the handler would give up after 5 s and
// close the response, and the body would be "piece-1" alone.
TEST(UrlConnection, ResponsePiecesArriveBeforeTheResponseEnds) {
    std::binary_semaphore clientGotFirst(0);
    auto server = TestHttpServer::startHttp([&](TestHttpServer::Exchange& ex) {
        ex.readBody();
        ex.beginChunked(200);
        ex.writeChunk("piece-1");
        // The second piece waits until the client has seen the first one.
        if (clientGotFirst.try_acquire_for(5s)) {
            ex.writeChunk("piece-2");
        }
        ex.endChunked();
    });
    RecordingDelegate delegate;
    // Runs on the test's thread while the handler blocks on its own, so the release can reach it.
    // A binary semaphore must not be raised above 1, which holds because "piece-1" is sent once
    // and "piece-2" does not match.
    delegate.onData = [&](const QByteArray& data) {
        if (data.contains("piece-1")) {
            clientGotFirst.release();
        }
    };
    auto connection = UrlConnection::create(post(server->url(), "x"), &delegate);
    ASSERT_TRUE(connection && connection->start());
    ASSERT_TRUE(waitUntil([&] { return delegate.isEnded(); }));
    EXPECT_EQ(delegate.events.last(), QStringLiteral("finished"));
    EXPECT_EQ(delegate.body, QByteArray("piece-1piece-2"));
}

// Writes a request body in two steps and demands each step at the server before going on. The
// writer is scheduled on this thread's loop and opened before the connection starts, and
// closeWriter() is what marks the end of the body.
TEST(UrlConnection, StreamedBodyPiecesReachTheServerBeforeTheBodyEnds) {
    std::mutex mutex;
    std::vector<std::string> arrived;
    std::string transferEncoding;
    // Starts as true so that the check at the end passes only if the handler has run and found no
    // such header.
    bool hasExpect = true;
    auto server = TestHttpServer::startHttp([&](TestHttpServer::Exchange& ex) {
        {
            std::lock_guard lock(mutex);
            transferEncoding = ex.header("Transfer-Encoding");
            hasExpect = ex.hasHeader("Expect");
        }
        // The loop ends when the body does, so "done" cannot be sent while the client's writer is
        // still open.
        while (auto piece = ex.readSome()) {
            std::lock_guard lock(mutex);
            arrived.push_back(*piece);
        }
        ex.respond(200, "done");
    });
    auto pair = BoundStreamPair::create(32768);
    pair->scheduleWriter(RunLoop::current());
    pair->openWriter();
    UrlRequest request;
    request.url = server->url(QStringLiteral("/St"));
    request.bodyStream = pair;
    RecordingDelegate delegate;
    auto connection = UrlConnection::create(request, &delegate);
    ASSERT_TRUE(connection && connection->start());

    // Joins the pieces, because the server may read one write in several parts: "fra" and "me-1"
    // must count the same as "frame-1".
    auto received = [&] {
        std::lock_guard lock(mutex);
        std::string all;
        for (const auto& piece : arrived) {
            all += piece;
        }
        return all;
    };
    ASSERT_EQ(pair->write("head", 4), 4);
    // A connection that kept the body back until it was complete would run out of time here, since
    // the writer is not closed until later.
    ASSERT_TRUE(waitUntil([&] { return received() == "head"; }));
    ASSERT_EQ(pair->write("frame-1", 7), 7);
    ASSERT_TRUE(waitUntil([&] { return received() == "headframe-1"; }));
    EXPECT_FALSE(delegate.isEnded());
    pair->closeWriter();
    ASSERT_TRUE(waitUntil([&] { return delegate.isEnded(); }));
    EXPECT_EQ(delegate.events.last(), QStringLiteral("finished"));
    EXPECT_EQ(delegate.body, QByteArray("done"));
    std::lock_guard lock(mutex);
    // The length of a streamed body is not known when the headers go out, so HTTP/1.1 has to frame
    // it in chunks.
    EXPECT_EQ(transferEncoding, "chunked");
    EXPECT_FALSE(hasExpect);
}

// Cancels a response that has no end of its own, once on the thread that started it and once from
// another. After cancel() has returned, the delegate must hear nothing more, not even a "failed"
// or "finished".
TEST(UrlConnection, CancelStopsEveryCallbackFromAnyThread) {
    for (bool fromOtherThread : {false, true}) {
        SCOPED_TRACE(fromOtherThread ? "other thread" : "owning thread");
        auto server = TestHttpServer::startHttp([](TestHttpServer::Exchange& ex) {
            ex.readBody();
            ex.beginChunked(200);
            // Sends until a write or a pause returns false, so the response never completes by
            // itself.
            while (ex.writeChunk("tick") && ex.pause(5ms)) {
            }
        });
        RecordingDelegate delegate;
        auto connection = UrlConnection::create(post(server->url(), "x"), &delegate);
        ASSERT_TRUE(connection && connection->start());
        // Two pieces are awaited so that the cancel falls in the middle of a running stream, when
        // more callbacks are on their way.
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard lock(delegate.mutex);
            return delegate.pieces.size() >= 2;
        }));
        if (fromOtherThread) {
            QThread* other = QThread::create([&] { connection->cancel(); });
            other->start();
            // Blocks without turning this thread's event loop, so no callback slips in between
            // cancel() and the count taken below.
            other->wait();
            delete other;
        } else {
            connection->cancel();
        }
        const qsizetype seenAtCancel = delegate.events.size();
        // At a tick each 5 ms, up to some 40 more would be sent in these 200 ms if the connection
        // were still live. The loop has to turn here, or a late callback would go unnoticed.
        waitUntil([] { return false; }, 200ms);
        EXPECT_EQ(delegate.events.size(), seenAtCancel);
        EXPECT_FALSE(delegate.isEnded());
        EXPECT_TRUE(connection->isCancelled());
        EXPECT_FALSE(connection->start());
    }
}

// The worker creates, starts and waits for the connection itself, while the test's thread merely
// blocks. Callbacks sent to the main thread would therefore never be served, and the worker's wait
// would run out.
TEST(UrlConnection, EventsArriveOnTheThreadThatStartedIt) {
    Seen seen;
    auto server = TestHttpServer::startHttp(recordAndEcho(seen));
    RecordingDelegate delegate;
    std::shared_ptr<UrlConnection> connection;
    // Qt's wait for the end orders nothing that race checks can see: the worker says so itself.
    std::atomic<bool> done{false};
    QThread* worker = QThread::create([&] {
        connection = UrlConnection::create(post(server->url(), "from worker"), &delegate);
        connection->start();
        waitUntil([&] { return delegate.isEnded(); });
        done.store(true, std::memory_order_release);
    });
    worker->start();
    ASSERT_TRUE(worker->wait(10000));
    // Pairs with the release store at the worker's end: once this reads true, all that the worker
    // wrote to the delegate is visible here.
    ASSERT_TRUE(done.load(std::memory_order_acquire));
    EXPECT_EQ(delegate.body, QByteArray("echo:from worker"));
    ASSERT_FALSE(delegate.threads.isEmpty());
    for (QThread* thread : delegate.threads) {
        EXPECT_EQ(thread, worker);
    }
    // The connection is let go after its worker has finished and before the QThread object is
    // deleted.
    connection.reset();
    delete worker;
}
