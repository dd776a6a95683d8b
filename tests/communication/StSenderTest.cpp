/*
 * Runs the streaming upload against a local HTTP server and checks both what arrives and when the
 * sender counts as sending. startSend opens a post whose body stays open, sendChunk writes a piece
 * or buffers it until the stream has space, and stopSendWithStatus ends the body and lets go of
 * the connection, stream and buffer. The sink can hold back its reading, which leaves uploads
 * unread while a test looks at the sender. A sender whose start failed ignores its pieces.
 */
#include "communication/StSender.h"

#include "platform/log/LogSink.h"
#include "platform/net/UrlConnection.h"
#include "tests/support/EventLoopWait.h"
#include "tests/support/TestHttpServer.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>

using namespace std::chrono_literals;
using tavmesh::StSender;
using tavmesh::platform::LogCapture;
using tavmesh::test::TestHttpServer;
using tavmesh::test::waitUntil;

namespace {

// A streaming proxy that keeps what the upload body brings; it reads only while reading is allowed
// and answers once the body has ended.
struct UploadSink {
    // Guards received, which the server's handler appends to while a test polls a copy through
    // bytes().
    std::mutex mutex;
    std::string received;
    std::atomic<bool> reading{true};
    std::atomic<bool> ended{false};
    std::atomic<bool> stopping{false};
    std::unique_ptr<TestHttpServer> server;

    UploadSink() {
        server = TestHttpServer::startHttp([this](TestHttpServer::Exchange& ex) {
            while (!reading.load()) {
                // The wait is cut into 10 ms steps so that the handler notices soon when the sink
                // is being destroyed or the pause reports an end.
                if (stopping.load() || !ex.pause(10ms)) {
                    return;
                }
            }
            // An empty result ends the loop. The lock is taken for the append alone, so that
            // bytes() is not held up while the handler waits for more of the body.
            while (auto piece = ex.readSome()) {
                std::lock_guard lock(mutex);
                received += *piece;
            }
            ended = true;
            ex.respond(200, "ok");
        });
    }
    ~UploadSink() {
        // Set before the server is stopped, so that a handler still waiting for permission to read
        // leaves its loop.
        stopping = true;
        server->stop();
    }
    std::string bytes() {
        std::lock_guard lock(mutex);
        return received;
    }
    QString url() const { return server->url(QStringLiteral("/proxySt")); }
};

} // namespace

TEST(StSenderTest, PiecesGoOutInOrderAndAStopEndsTheBody) {
    UploadSink sink;
    auto sender = StSender::create();
    EXPECT_FALSE(sender->isSending());
    sender->startSend(sink.url());
    ASSERT_TRUE(sender->isSending());
    ASSERT_NE(sender->bufferOnHeap(), nullptr);
    EXPECT_EQ(sender->buffer(), sender->bufferOnHeap());
    EXPECT_EQ(sender->consumerStream(), sender->producerStream());

    sender->sendChunk("head");
    // Waiting here proves that a piece arrives while the body is still open, and not just when the
    // upload ends.
    ASSERT_TRUE(waitUntil([&] { return sink.bytes() == "head"; }));
    sender->sendChunk("one");
    sender->sendChunk("two");
    ASSERT_TRUE(waitUntil([&] { return sink.bytes() == "headonetwo"; }));
    EXPECT_TRUE(sender->isSending());

    sender->stopSendWithStatus(QStringLiteral("Closed"));
    EXPECT_FALSE(sender->isSending());
    EXPECT_EQ(sender->connection(), nullptr);
    EXPECT_EQ(sender->producerStream(), nullptr);
    EXPECT_EQ(sender->bufferOnHeap(), nullptr);
    EXPECT_EQ(sender->buffer(), nullptr);
}

TEST(StSenderTest, APieceThatWouldFillTheBufferIsLostAndEndsTheUpload) {
    UploadSink sink;
    sink.reading = false;
    LogCapture log;
    auto first = StSender::create();
    first->startSend(sink.url());
    // One byte less than the buffer's size is accepted, while a piece of exactly that size, sent
    // below, is lost. A piece must leave at least one byte free.
    first->sendChunk(QByteArray(int(StSender::kBufferSize) - 1, 'a'));
    EXPECT_TRUE(first->isSending());

    // A second sender starts with an empty buffer, so the result depends on the size of its one
    // piece and not on what was queued before.
    auto second = StSender::create();
    second->startSend(sink.url());
    second->sendChunk(QByteArray(int(StSender::kBufferSize), 'b'));
    EXPECT_FALSE(second->isSending());
    // Closed by itself: the connection still finishes the exchange.
    EXPECT_NE(second->connection(), nullptr);
    EXPECT_TRUE(log.contains(QString::fromLatin1(StSender::kMessageLostLine)));

    // The closed body ends the second exchange, which then frees the sender's buffer.
    sink.reading = true;
    ASSERT_TRUE(waitUntil([&] { return second->connection() == nullptr; }));
    EXPECT_EQ(second->bufferOnHeap(), nullptr);
    first->stopSendWithStatus(QString());
}

TEST(StSenderTest, APieceQueuedDuringAWriteGoesOutAtTheNextSpaceEvent) {
    UploadSink sink;
    auto sender = StSender::create();
    sender->startSend(sink.url());
    // The sender must already know of free space, or the first piece would be queued too and the
    // direct write below would not be tested.
    ASSERT_TRUE(waitUntil([&] { return sender->httpBufferHasSpaceAvailable(); }));
    const QByteArray a(20000, 'a');
    const QByteArray b(20000, 'b');
    sender->sendChunk(a);
    // Written at once, in the same call.
    EXPECT_EQ(sender->bufferLimit(), 0u);
    EXPECT_FALSE(sender->httpBufferHasSpaceAvailable());
    // No events run between the two calls, so the space used by the first piece has not been
    // reported free again. The second piece therefore stays queued whole, with offset 0 and limit
    // 20000.
    sender->sendChunk(b);
    // Waits for the next space event; the pair then has room for part of it only.
    EXPECT_EQ(sender->bufferLimit(), quint32(b.size()));
    EXPECT_EQ(sender->bufferOffset(), 0u);

    ASSERT_TRUE(waitUntil([&] { return sink.bytes().size() == size_t(a.size() + b.size()); }));
    EXPECT_EQ(sink.bytes(), (a + b).toStdString());
    // Once the queued piece has gone out, offset and limit are both back at 0 and the whole buffer
    // is free for the next one.
    EXPECT_EQ(sender->bufferOffset(), 0u);
    EXPECT_EQ(sender->bufferLimit(), 0u);
    EXPECT_TRUE(sender->isSending());
    sender->stopSendWithStatus(QString());
}

TEST(StSenderTest, OnlyA2xxResponseKeepsTheUploadGoing) {
    UploadSink sink;
    struct Case {
        int status;
        bool isHttp;
        bool sending;
    };
    // 199 and 300 lie just outside the accepted range. The last case shows that a status of 200 is
    // not enough when the response is not HTTP.
    for (const Case& c : {Case{200, true, true}, Case{299, true, true}, Case{300, true, false},
                          Case{199, true, false}, Case{404, true, false}, Case{200, false, false}}) {
        auto sender = StSender::create();
        sender->startSend(sink.url());
        ASSERT_TRUE(sender->connection());
        // The response is passed in by hand. The sink answers after the body has ended, and the
        // body is still open here, so no response of its own gets in the way.
        sender->connectionDidReceiveResponse(*sender->connection(), c.status, c.isHttp);
        EXPECT_EQ(sender->isSending(), c.sending) << c.status << " " << c.isHttp;
        sender->stopSendWithStatus(QString());
    }
}

TEST(StSenderTest, ARefusalFromTheServerStopsTheUpload) {
    auto server = TestHttpServer::startHttp([](TestHttpServer::Exchange& ex) {
        (void)ex.readSome();
        // The answer comes while the upload's body is still open, so the sender has to stop
        // because of the response and not because it had finished.
        ex.respond(408, "");
        ex.closeConnection();
    });
    auto sender = StSender::create();
    sender->startSend(server->url(QStringLiteral("/proxySt")));
    sender->sendChunk("head");
    ASSERT_TRUE(waitUntil([&] { return !sender->isSending(); }));
    EXPECT_EQ(sender->bufferOnHeap(), nullptr);
}

TEST(StSenderTest, AnAddressThatCannotBePostedToLeavesTheSenderStopped) {
    auto sender = StSender::create();
    sender->startSend(QStringLiteral("not a url"));
    EXPECT_FALSE(sender->isSending());
    EXPECT_EQ(sender->bufferOnHeap(), nullptr);
    // Without a started upload there is no buffer to write to, so the piece must be ignored and
    // must not start anything.
    sender->sendChunk("ignored");
    EXPECT_FALSE(sender->isSending());
}
