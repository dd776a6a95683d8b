/*
 * Checks how a server's recent failure decides which pooled connections may be used again. The
 * first test calls the record of failures directly, with clock times it makes up. The second runs
 * real exchanges against a local server that falls silent on connections it has already seen, and
 * judges the outcome by the number of connections made.
 */
#include "platform/net/FailedHosts.h"

#include "platform/net/UrlConnection.h"
#include "tests/platform/net/RecordingDelegate.h"
#include "tests/support/EventLoopWait.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/TestHttpServer.h"

#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using tavmesh::platform::FailedHosts;
using tavmesh::platform::UrlConnection;
using tavmesh::platform::UrlRequest;
using tavmesh::test::RecordingDelegate;
using tavmesh::test::TestHttpServer;
using tavmesh::test::waitUntil;

namespace {

TEST(FailedHosts, APooledConnectionIdleSinceTheServerFailedIsNotReused) {
    // The key drops the path, lower-cases the host and carries a port even where the address has
    // none, as the 80 for plain http below shows.
    const QByteArray server = FailedHosts::keyOf(QStringLiteral("https://Example.org:8443/broker"));
    EXPECT_EQ(server, QByteArray("https://example.org:8443"));
    EXPECT_EQ(FailedHosts::keyOf(QStringLiteral("http://example.org/a")),
              QByteArray("http://example.org:80"));
    EXPECT_EQ(FailedHosts::reuseFor(server), std::nullopt);

    // A fixed time rather than the present one makes the age of the failure exact in each case.
    const FailedHosts::Clock::time_point failed{std::chrono::hours(1)};
    FailedHosts::noteFailure(server, failed);
    // At 2500 ms two whole seconds have passed, so the idle limit is 1: a connection that was
    // already idle when the server failed is left out. At exactly `kRemembered` the failure no
    // longer counts.
    const struct {
        const char* what;
        std::chrono::milliseconds after;
        std::optional<FailedHosts::Reuse> reuse;
    } cases[] = {
        {"within the second: no pooled connection", 300ms, FailedHosts::Reuse{true, 0}},
        {"one idle for less than the whole seconds since", 2500ms, FailedHosts::Reuse{false, 1}},
        {"long after, as the pool itself", FailedHosts::kRemembered, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FailedHosts::reuseFor(server, failed + c.after), c.reuse);
    }
    EXPECT_EQ(FailedHosts::reuseFor(FailedHosts::keyOf(QStringLiteral("https://example.org:9443/"))),
              std::nullopt)
        << "another server";
}

// Two connections pooled, then dropped by the path without a word: the server still reads what
// comes on them and answers nothing. The exchange that meets the first times out; the next takes a
// new connection rather than the second.
TEST(FailedHosts, AfterAnExchangeTimedOutTheNextTakesANewConnection) {
    std::mutex mutex;
    // Handler threads stand for connections here, which holds as long as the server keeps each
    // connection on a thread of its own.
    std::set<std::thread::id> dropped;
    bool dropping = false;
    auto server = TestHttpServer::startHttp([&](TestHttpServer::Exchange& ex) {
        ex.readBody();
        bool silent = false;
        {
            std::lock_guard lock(mutex);
            if (!dropping) {
                dropped.insert(std::this_thread::get_id());
            } else {
                silent = dropped.count(std::this_thread::get_id()) != 0;
            }
        }
        if (silent) {
            // The pause comes after the lock is given up, so handlers of other connections can
            // still get at `dropped`.
            ex.pause(30s);
            return;
        }
        // Both of the first exchanges under way at once: two connections.
        ex.pause(100ms);
        ex.respond(200, "ok");
    });
    const auto exchange = [&](std::chrono::milliseconds idle) {
        UrlRequest request;
        request.url = server->url(QStringLiteral("/servlet"));
        request.body = "x";
        request.idleTimeout = idle;
        auto delegate = std::make_shared<RecordingDelegate>();
        auto connection = UrlConnection::create(request, delegate.get());
        EXPECT_TRUE(connection && connection->start());
        // The connection was given a bare pointer, so the delegate is handed back with it and
        // lives as long as the pair.
        return std::make_pair(connection, delegate);
    };
    auto first = exchange(5s);
    auto second = exchange(5s);
    ASSERT_TRUE(waitUntil([&] { return first.second->isEnded() && second.second->isEnded(); }));
    // With fewer than two connections in the pool, the count of three at the end would prove
    // nothing.
    ASSERT_EQ(server->connectionCount(), 2);
    {
        std::lock_guard lock(mutex);
        dropping = true;
    }
    auto timedOut = exchange(300ms);
    ASSERT_TRUE(waitUntil([&] { return timedOut.second->isEnded(); }));
    EXPECT_EQ(timedOut.second->events, QStringList{QStringLiteral("failed")});

    auto next = exchange(3s);
    ASSERT_TRUE(waitUntil([&] { return next.second->isEnded(); }));
    EXPECT_EQ(next.second->events, (QStringList{"response", "data", "finished"}))
        << next.second->error.toStdString();
    // The two old connections and one new. Had `next` gone over the second old one, it would have
    // met the 30 s silence and failed after 3 s.
    EXPECT_EQ(server->connectionCount(), 3);
}

} // namespace
