#include "core/TavLogger.h"
#include "platform/log/LogSink.h"
#include "server/http/HttpSessionEnvironment.h"
#include "server/MessageReplies.h"
#include "server/MessageValues.h"
#include "tests/server/RawClient.h"
#include "tests/server/ServerFixture.h"

#include <QThread>
#include <atomic>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tavmesh::test {
namespace {

using namespace std::chrono_literals;
using server::HttpSessionEnvironment;

QByteArray loginBody() {
    return ServerFixture::loginRequest(false, ServerFixture::kLogin, ServerFixture::kPassword)->encode();
}

QByteArray lengthHeader(qsizetype length) {
    return "Content-Length: " + QByteArray::number(length) + "\r\n";
}

// The HTTP front of a server on loopback with deadlines of a second and an operation whose reply
// is larger than any socket buffer.
class HttpFrontTest : public ::testing::Test {
protected:
    static constexpr qsizetype kBigReplyCharacters = 8 * 1024 * 1024;

    // The idle, request and write deadlines all of the given seconds: short where a test waits
    // for them, ample where it must not meet them.
    void start(int deadlineSeconds = 30) {
        fixture.config().idleTimeoutSeconds = deadlineSeconds;
        fixture.config().requestTimeoutSeconds = deadlineSeconds;
        fixture.config().writeTimeoutSeconds = deadlineSeconds;
        server = server::TavmeshServer::create(fixture.config());
        ASSERT_TRUE(server);
        server->proxy()->registerOperation("Big", [](const NetworkMessage& request,
                                                     server::ServletContext& c) {
            return server::MessageReplies::response(request, c.form(), {QString(kBigReplyCharacters, 'b')});
        });
        server->proxy()->registerOperation("Stream",
                                           [this](const NetworkMessage&, server::ServletContext& c) {
                                               std::lock_guard lock(streamMutex);
                                               stream = c.openFrameStream();
                                               return std::shared_ptr<NetworkMessage>();
                                           });
        ASSERT_TRUE(server->start());
        port = server->httpPort();
    }

    bool noConnectionsLeft() {
        return waitFor([this] { return server->openConnections() == 0; });
    }

    std::shared_ptr<server::FrameStream> openedStream() {
        std::lock_guard lock(streamMutex);
        return stream;
    }

    ServerFixture fixture;
    std::unique_ptr<server::TavmeshServer> server;
    quint16 port = 0;
    // The frame stream of the last "Stream" request.
    std::mutex streamMutex;
    std::shared_ptr<server::FrameStream> stream;
};

TEST_F(HttpFrontTest, RefusedRequestsAnswerTheirStatus) {
    start();
    // Good logins, but for how their bodies are framed.
    const QByteArray login = loginBody();
    const QByteArray chunkedLogin = QByteArray::number(login.size(), 16) + "\r\n" + login + "\r\n0\r\n\r\n";
    const auto beside = [&](const QByteArray& coding) {
        return RawClient::postHead("/repository",
                                   "Transfer-Encoding: " + coding + "\r\n" + lengthHeader(login.size())) +
               login;
    };
    const struct {
        const char* what;
        QByteArray request;
        const char* status;
    } cases[] = {
        {"not a POST", "GET /proxy HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405"},
        {"header too large", RawClient::postHead("/proxy", "X-Filler: " + QByteArray(20000, 'f') + "\r\n"),
         "HTTP/1.1 431"},
        {"malformed header", "POST /proxy HTTP/1.1\r\nContent-Length: many\r\n\r\n", "HTTP/1.1 400"},
        {"length over the limit",
         RawClient::postHead("/proxy", lengthHeader(HttpSessionEnvironment::kMaxRequestBody + 1)),
         "HTTP/1.1 413"},
        {"a coding that is not chunked beside a length", beside("xchunked"), "HTTP/1.1 400"},
        {"chunked and another coding beside a length", beside("chunked, identity"), "HTTP/1.1 400"},
        {"chunked on HTTP/1.0",
         "POST /repository HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedLogin,
         "HTTP/1.1 400"},
        {"chunked twice",
         RawClient::postHead("/repository", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") +
             chunkedLogin,
         "HTTP/1.1 400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient client(port);
        ASSERT_TRUE(client.send(c.request));
        const QByteArray answer = client.readUntil("\r\n\r\n");
        EXPECT_TRUE(answer.startsWith(c.status)) << answer.left(200).constData();
        EXPECT_TRUE(client.waitClosed());
    }
    RawClient get(port);
    get.send("GET /proxy HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(get.readUntil("\r\n\r\n").contains("Allow: POST\r\n"));
    RawClient chunked(port);
    chunked.send(RawClient::postHead("/repository", "Transfer-Encoding: Chunked\r\n") + chunkedLogin);
    EXPECT_TRUE(chunked.readUntil("</NetworkMessage>").contains("MsgTypeResponse"))
        << "a chunked body is read";
}

// A GET of the probe path is answered with a text and the connection serves the next request; a
// GET anywhere else is still refused.
TEST_F(HttpFrontTest, TheProbePathAnswersAGetAndKeepsTheConnection) {
    start();
    const QByteArray text = HttpSessionEnvironment::kProbeText;
    RawClient client(port);
    for (const char* target : {"/probe", "/probe?at=1"}) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(client.send(QByteArray("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        client.readUntil(text);
        const QByteArray answer = client.takeReceived();
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 200 OK\r\n")) << answer.constData();
        EXPECT_TRUE(answer.contains("Content-Length: " + QByteArray::number(text.size()) + "\r\n"));
        EXPECT_TRUE(answer.endsWith("\r\n\r\n" + text));
    }
    const QByteArray login = loginBody();
    ASSERT_TRUE(client.send(RawClient::postHead("/repository", lengthHeader(login.size())) + login));
    EXPECT_TRUE(client.readUntil("</NetworkMessage>").contains("MsgTypeResponse"));

    for (const QByteArray& request : {QByteArray("GET /probe/more HTTP/1.1\r\nHost: x\r\n\r\n"),
                                      QByteArray("HEAD /probe HTTP/1.1\r\nHost: x\r\n\r\n")}) {
        RawClient other(port);
        ASSERT_TRUE(other.send(request));
        EXPECT_TRUE(other.readUntil("\r\n\r\n").startsWith("HTTP/1.1 405")) << request.constData();
    }
}

// A client that sends its whole body before it reads still reads the early 413, with or without a
// length: the server drains the body instead of resetting the connection under the answer.
TEST_F(HttpFrontTest, EarlyPayloadTooLargeReachesAClientStillSending) {
    start();
    const QByteArray body(HttpSessionEnvironment::kMaxRequestBody + 2 * 1024 * 1024, 'x');
    QByteArray chunked;
    for (qsizetype at = 0; at < body.size(); at += 65536) {
        const QByteArray piece = body.mid(at, 65536);
        chunked += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    const struct {
        const char* what;
        QByteArray bytes;
    } cases[] = {
        {"with a length", RawClient::postHead("/proxy", lengthHeader(body.size())) + body},
        {"chunked", RawClient::postHead("/proxy", "Transfer-Encoding: chunked\r\n") + chunked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient client(port);
        EXPECT_TRUE(client.send(c.bytes)) << "the server reads the rest of the body";
        const QByteArray answer = client.readUntil("\r\n\r\n");
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 413")) << answer.left(200).constData();
        EXPECT_TRUE(client.waitClosed());
    }
}

TEST_F(HttpFrontTest, ExpectContinueIsAnsweredBeforeTheBody) {
    start();
    const QByteArray body = loginBody();
    RawClient client(port);
    ASSERT_TRUE(client.send(
        RawClient::postHead("/repository", "Expect: 100-continue\r\n" + lengthHeader(body.size()))));
    EXPECT_EQ(client.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(client.send(body));
    const QByteArray answer = client.readUntil("</NetworkMessage>");
    EXPECT_TRUE(answer.contains("HTTP/1.1 200 OK")) << answer.constData();
    EXPECT_TRUE(answer.contains("MsgTypeResponse"));

    // Too large: the final answer comes at once, and the client need not send the body at all.
    RawClient large(port);
    large.send(
        RawClient::postHead("/repository", "Expect: 100-continue\r\n" +
                                               lengthHeader(HttpSessionEnvironment::kMaxRequestBody + 1)));
    EXPECT_TRUE(large.readUntil("\r\n\r\n").startsWith("HTTP/1.1 413"));
}

// The request deadline runs from the first byte to the end of the body, whatever arrives in
// between; the idle deadline ends a connection that sends nothing.
TEST_F(HttpFrontTest, TricklingAndSilentClientsAreCutAtTheirDeadlines) {
    start(1);
    std::atomic<bool> stop{false};
    std::atomic<int> trickled{0};
    RawClient trickler(port);
    ASSERT_TRUE(trickler.send(RawClient::postHead("/repository", lengthHeader(400))));
    std::thread sender([&] {
        // 400 bytes at one every 50 ms would take 20 s.
        while (!stop && trickled < 400 && trickler.send("x")) {
            ++trickled;
            QThread::msleep(50);
        }
    });
    RawClient silent(port);
    RawClient halfHeader(port);
    ASSERT_TRUE(halfHeader.send("POST /repository HTTP/1.1\r\n"));
    ASSERT_TRUE(waitFor([&] { return server->openConnections() == 3; }, 5s));
    EXPECT_TRUE(noConnectionsLeft());
    EXPECT_LT(trickled.load(), 400) << "closed before the body was done";
    stop = true;
    sender.join();
    EXPECT_TRUE(silent.waitClosed());
    EXPECT_EQ(server->heldBodyBytes(), 0);
}

TEST_F(HttpFrontTest, AReplyNotReadIsDroppedAtTheWriteDeadline) {
    start(2);
    auto request = ServerFixture::loginRequest(false, "alice", "s3cret");
    request->setMsgOperation("Big");
    const QByteArray body = request->encode();
    RawClient reader(port);
    ASSERT_TRUE(reader.send(RawClient::postHead("/proxy", lengthHeader(body.size())) + body));
    RawClient idle(port, 4096);
    ASSERT_TRUE(idle.send(RawClient::postHead("/proxy", lengthHeader(body.size())) + body));
    // The reading client gets the whole reply; the one that never reads is cut off.
    EXPECT_TRUE(reader.readUntil("</NetworkMessage>", 30s).contains("</NetworkMessage>"));
    reader.close();
    EXPECT_TRUE(noConnectionsLeft());
}

// Replies that clients do not read count against one cap across connections: past it a new large
// reply is refused before it is encoded, a small one still goes, and the room comes back as the
// replies go.
TEST_F(HttpFrontTest, LargeRepliesBeyondTheCapOfUnreadRepliesAnswer503) {
    fixture.config().maxPendingReplyMiB = 20;
    start(30);
    auto request = ServerFixture::loginRequest(false, "alice", "s3cret");
    request->setMsgOperation("Big");
    const QByteArray big =
        RawClient::postHead("/proxy", lengthHeader(request->encode().size())) + request->encode();
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 2; ++i) {
        idle.push_back(std::make_unique<RawClient>(port, 4096));
        ASSERT_TRUE(idle.back()->send(big));
    }
    ASSERT_TRUE(waitFor([&] { return server->pendingReplyBytes() >= 2 * kBigReplyCharacters; }));
    EXPECT_LT(server->pendingReplyBytes(), 2 * kBigReplyCharacters + 64 * 1024)
        << "what waits is the replies, not the room their encoding took";
    RawClient refused(port, 4096);
    ASSERT_TRUE(refused.send(big));
    EXPECT_TRUE(refused.readUntil("\r\n\r\n").startsWith("HTTP/1.1 503"))
        << refused.received().left(100).constData();
    const QByteArray login = loginBody();
    RawClient small(port);
    small.send(RawClient::postHead("/repository", lengthHeader(login.size())) + login);
    EXPECT_TRUE(small.readUntil("</NetworkMessage>").contains("MsgTypeResponse"));

    idle.clear();
    ASSERT_TRUE(waitFor([&] { return server->pendingReplyBytes() == 0; }));
    RawClient reader(port);
    ASSERT_TRUE(reader.send(big));
    EXPECT_TRUE(reader.readUntil("</NetworkMessage>", 30s).contains("</NetworkMessage>"));
}

// The bytes of unfinished bodies count while the server waits for the rest: a body that would
// go beyond the cap is answered 503, while a body that arrives whole, or one only announced, takes
// no room.
TEST_F(HttpFrontTest, HeldBodiesBeyondTheCapAnswer503) {
    fixture.config().maxHeldBodyMiB = 1;
    start(30);
    const QByteArray login = loginBody();
    RawClient holder(port);
    ASSERT_TRUE(holder.send(RawClient::postHead("/repository", lengthHeader(800 * 1024)) +
                            QByteArray(700 * 1024, ' ')));
    ASSERT_TRUE(waitFor([&] { return server->heldBodyBytes() == 700 * 1024; }));
    std::vector<std::unique_ptr<RawClient>> announced;
    for (int i = 0; i < 10; ++i) {
        announced.push_back(std::make_unique<RawClient>(port));
        announced.back()->send(RawClient::postHead("/repository", lengthHeader(4 * 1024 * 1024)));
    }

    const struct {
        const char* what;
        QByteArray bytes;
    } cases[] = {
        {"with a length",
         RawClient::postHead("/repository", lengthHeader(500 * 1024)) + QByteArray(400 * 1024, ' ')},
        {"chunked", RawClient::postHead("/repository", "Transfer-Encoding: chunked\r\n") + "60000\r\n" +
                        QByteArray(0x60000, ' ')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient refused(port);
        refused.send(c.bytes);
        EXPECT_TRUE(refused.readUntil("\r\n\r\n").startsWith("HTTP/1.1 503"))
            << refused.received().left(100).constData();
    }
    RawClient small(port);
    small.send(RawClient::postHead("/repository", lengthHeader(login.size())) + login);
    EXPECT_TRUE(small.readUntil("</NetworkMessage>").contains("MsgTypeResponse"));
    holder.close();
    EXPECT_TRUE(waitFor([&] { return server->heldBodyBytes() == 0; }));
    RawClient later(port);
    later.send(RawClient::postHead("/repository", lengthHeader(700 * 1024)) + QByteArray(600 * 1024, ' '));
    EXPECT_TRUE(waitFor([&] { return server->heldBodyBytes() == 600 * 1024; }));
}

TEST_F(HttpFrontTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
    fixture.config().maxConnections = 3;
    TavLogger::setDefaultLevel(QStringLiteral("INFO"));
    platform::LogCapture capture;
    start(60);
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<RawClient>(port));
    }
    ASSERT_TRUE(waitFor([&] { return server->openConnections() == 3; }));
    for (int i = 0; i < 2; ++i) {
        RawClient refused(port);
        EXPECT_TRUE(refused.waitClosed(5s));
    }
    held.pop_back();
    ASSERT_TRUE(waitFor([&] { return server->openConnections() == 2; }));
    const QByteArray login = loginBody();
    RawClient admitted(port);
    admitted.send(RawClient::postHead("/repository", lengthHeader(login.size())) + login);
    EXPECT_TRUE(admitted.readUntil("</NetworkMessage>").contains("MsgTypeResponse"));
    const QStringList lines = capture.lines().filter("new connections on");
    EXPECT_EQ(lines.size(), 1) << "one line for the burst";
    EXPECT_TRUE(capture.contains("again after closing 2"));
}

// Out of descriptors, the listener pauses between attempts instead of spinning, logs the burst
// once, and takes the waiting connection when descriptors are back.
TEST_F(HttpFrontTest, AcceptErrorsBackOffAndLogOncePerBurst) {
    TavLogger::setDefaultLevel(QStringLiteral("INFO"));
    platform::LogCapture capture;
    start();
    const QByteArray login = loginBody();
    {
        // A first exchange while descriptors are there: the sanitizers' checks of what it runs are
        // then made (they need descriptors of their own) before none is left.
        RawClient first(port);
        first.send(RawClient::postHead("/repository", lengthHeader(login.size())) + login);
        ASSERT_TRUE(first.readUntil("</NetworkMessage>").contains("MsgTypeResponse"));
    }
    // The client's socket is made first; it connects once no descriptor is left, so the
    // connection waits in the backlog.
    RawClient client(port, 0, false);
    std::vector<int> filler;
    int fd = 0;
    while ((fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0) {
        filler.push_back(fd);
    }
    ASSERT_EQ(errno, EMFILE);
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(waitFor([&] { return capture.contains("Cannot accept connections on HTTP"); }, 10s));
    QThread::msleep(500);
    for (int taken : filler) {
        ::close(taken);
    }
    ASSERT_TRUE(client.send(RawClient::postHead("/repository", lengthHeader(login.size())) + login));
    EXPECT_TRUE(client.readUntil("</NetworkMessage>").contains("MsgTypeResponse"));
    EXPECT_EQ(capture.lines().filter("Cannot accept connections").size(), 1);
    const QStringList again = capture.lines().filter("again after");
    ASSERT_EQ(again.size(), 1);
    const qint64 attempts = again.first().section(" after ", 1).section(' ', 0, 0).toLongLong();
    EXPECT_GT(attempts, 0);
    EXPECT_LT(attempts, 50) << "a spinning accept fails thousands of times in half a second";
}

// Stopping with connections in every state ends them all and returns.
TEST_F(HttpFrontTest, StopUnderLoad) {
    start(60);
    auto big = ServerFixture::loginRequest(false, "alice", "s3cret");
    big->setMsgOperation("Big");
    const QByteArray bigBody = big->encode();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 60; ++i) {
        auto client = std::make_unique<RawClient>(port, 4096);
        switch (i % 3) {
        case 0: // idle
            break;
        case 1: // half a body
            client->send(RawClient::postHead("/repository", lengthHeader(1000)) + "<Netw");
            break;
        default: // a reply it does not read
            client->send(RawClient::postHead("/proxy", lengthHeader(bigBody.size())) + bigBody);
            break;
        }
        clients.push_back(std::move(client));
    }
    ASSERT_TRUE(waitFor([&] { return server->openConnections() == 60; }));
    server->stop();
    for (auto& client : clients) {
        EXPECT_TRUE(client->waitClosed(30s));
    }
}

// A thread of a servlet that writes frames while the server stops: nothing it does reaches the
// connection once the server's loop is going, and its writes fail after the stop.
TEST_F(HttpFrontTest, FramesWrittenFromAnotherThreadAcrossTheStop) {
    start();
    auto request = ServerFixture::loginRequest(false, "alice", "s3cret");
    request->setMsgOperation("Stream");
    const QByteArray body = request->encode();
    RawClient client(port);
    ASSERT_TRUE(client.send(RawClient::postHead("/proxy", lengthHeader(body.size())) + body));
    ASSERT_TRUE(waitFor([&] { return openedStream() != nullptr; }));
    const std::shared_ptr<server::FrameStream> frames = openedStream();
    const QByteArray frame(64, 'f');
    std::atomic<bool> stopWriting{false};
    std::atomic<int> written{0};
    std::thread writer([&] {
        while (!stopWriting) {
            if (frames->writeFrame(frame)) {
                ++written;
            }
        }
    });
    std::thread reader([&] { client.waitClosed(30s); });
    EXPECT_TRUE(waitFor([&] { return written.load() > 1000; }));
    server->stop();
    stopWriting = true;
    writer.join();
    reader.join();
    EXPECT_FALSE(frames->writeFrame(frame));
    EXPECT_FALSE(frames->isOpen());
}

} // namespace
} // namespace tavmesh::test
