#include "platform/net/UrlConnection.h"
#include "tests/platform/net/RecordingDelegate.h"
#include "tests/support/EventLoopWait.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TestPki.h"

#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

using tavmesh::platform::UrlConnection;
using tavmesh::platform::UrlRequest;
using tavmesh::test::RecordingDelegate;
using tavmesh::test::TestHttpServer;
using tavmesh::test::TestPki;
using tavmesh::test::waitUntil;

namespace {

// With `closeAfterReply`, the server drops each connection once it has answered
// on it.
TestHttpServer::Handler echo(bool closeAfterReply) {
    return [closeAfterReply](TestHttpServer::Exchange& ex) {
        ex.respond(200, "echo:" + ex.readBody());
        if (closeAfterReply) {
            ex.closeConnection();
        }
    };
}

std::unique_ptr<TestHttpServer> startServer(bool tls, bool closeAfterReply = false) {
    const TestPki& pki = TestPki::shared();
    return tls ? TestHttpServer::startHttps(echo(closeAfterReply), pki.server.certificate,
                                            pki.server.privateKey)
               : TestHttpServer::startHttp(echo(closeAfterReply));
}

// Sends one request from the calling thread and waits for its end.
void send(const QString& url, RecordingDelegate& delegate) {
    UrlRequest request;
    request.url = url;
    request.body = "x";
    auto connection = UrlConnection::create(request, &delegate);
    ASSERT_TRUE(connection && connection->start());
    ASSERT_TRUE(waitUntil([&] { return delegate.isEnded(); }));
}

// Sends one request from a thread of its own, so on a connection of its own.
void sendFromNewThread(const QString& url, RecordingDelegate& delegate) {
    // Qt's wait for the end orders nothing that race checks can see: the worker
    // says so itself.
    std::atomic<bool> done{false};
    QThread* worker = QThread::create([&] {
        send(url, delegate);
        done.store(true, std::memory_order_release);
    });
    worker->start();
    ASSERT_TRUE(worker->wait(20000));
    ASSERT_TRUE(done.load(std::memory_order_acquire));
    delete worker;
}

} // namespace

// A thread's requests go over its kept connection; one the server closed
// between them is noticed and replaced.
TEST(UrlConnectionReuse, ASecondRequestOnAThreadGoesOverItsFirstConnection) {
    struct Case {
        bool tls;
        bool closeAfterReply;
        int connections;
    };
    for (const Case& c :
         {Case{false, false, 1}, Case{true, false, 1}, Case{false, true, 3}, Case{true, true, 3}}) {
        SCOPED_TRACE(std::string(c.tls ? "https" : "http") +
                     (c.closeAfterReply ? ", closed after each reply" : ""));
        auto server = startServer(c.tls, c.closeAfterReply);
        std::atomic<bool> done{false};
        QThread* worker = QThread::create([&] {
            for (int i = 0; i < 3; ++i) {
                RecordingDelegate delegate;
                delegate.trust = [](const tavmesh::platform::ServerTrust&) { return true; };
                send(server->url(), delegate);
                EXPECT_EQ(delegate.events.last(), QStringLiteral("finished")) << delegate.error.toStdString();
                EXPECT_EQ(delegate.body, QByteArray("echo:x"));
            }
            done.store(true, std::memory_order_release);
        });
        worker->start();
        ASSERT_TRUE(worker->wait(20000));
        ASSERT_TRUE(done.load(std::memory_order_acquire));
        delete worker;
        EXPECT_EQ(server->requestCount(), 3);
        EXPECT_EQ(server->connectionCount(), c.connections);
    }
}

// Each connection after the first resumes a TLS session an earlier one made;
// the delegate of each decides on the server all the same, and a refusal fails
// the connection before anything is sent.
TEST(UrlConnectionReuse, EveryNewTlsConnectionAsksItsOwnDelegate) {
    struct Case {
        const char* name;
        std::vector<bool> answers;
    };
    const Case cases[] = {
        {"accepted, then refused", {true, false, true}},
        {"refused, then refused again", {false, false}},
        {"accepted each time", {true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = startServer(true);
        int accepted = 0;
        for (bool answer : c.answers) {
            RecordingDelegate delegate;
            delegate.trust = [answer](const tavmesh::platform::ServerTrust&) { return answer; };
            sendFromNewThread(server->url(), delegate);
            EXPECT_EQ(delegate.challenges, 1);
            EXPECT_EQ(delegate.chainLength, 1);
            EXPECT_EQ(delegate.events.last(), answer ? QStringLiteral("finished") : QStringLiteral("failed"));
            EXPECT_EQ(delegate.body, answer ? QByteArray("echo:x") : QByteArray());
            accepted += answer ? 1 : 0;
        }
        EXPECT_EQ(server->requestCount(), accepted);
        EXPECT_EQ(server->connectionCount(), int(c.answers.size()));
    }
}
