#include "server/http/BodyFrameReader.h"
#include "server/MessageReplies.h"
#include "server/MessageValues.h"
#include "tests/server/RawClient.h"
#include "tests/server/ServerFixture.h"

#include <QThread>
#include <QtEndian>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace tavmesh::test {
namespace {

using server::BodyFrameReader;
using server::MessageReplies;
using server::MessageValues;
using server::ServletContext;

std::shared_ptr<NetworkMessage> request(server::MessageForm form, const char* operation) {
    auto message = server::MessageCodec::create(form);
    message->setMsgID("REQID_42");
    message->setMsgType("MsgTypeRequest");
    message->setMsgOperation(operation);
    return message;
}

// Operations registered the way later servlets plug in: a reply given later from another thread,
// a frame stream, and a streamed request body.
class ServletExtensionTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = server::TavmeshServer::create(fixture.config());
        ASSERT_TRUE(server);
        server->proxy()->registerOperation(
            "Later", [](const NetworkMessage& request, ServletContext& context) {
                auto deferred = context.defer();
                auto reply = MessageReplies::response(request, context.form(), {"late"});
                reply->setMsgID("some other id");
                std::thread([deferred, reply] {
                    QThread::msleep(50);
                    deferred->send(reply);
                }).detach();
                return std::shared_ptr<NetworkMessage>();
            });
        server->proxy()->registerOperation("Frames", [](const NetworkMessage&, ServletContext& context) {
            auto stream = context.openFrameStream();
            std::thread([stream] {
                stream->writeFrame("one");
                stream->writeFrame(QByteArray());
                stream->writeFrame("three");
                // A burst goes over in one hand-off, its frames as they would one by one.
                EXPECT_EQ(stream->writeFrames({"four", QByteArray(), "six"}), 3);
                EXPECT_EQ(stream->writeFrames({"seven"}), 1);
                stream->close();
            }).detach();
            return std::shared_ptr<NetworkMessage>();
        });
        // Threads that write at once to one stream, each its own numbered frames, large enough that
        // the client's socket fills now and then.
        server->proxy()->registerOperation("ManyFrames", [](const NetworkMessage&, ServletContext& context) {
            auto stream = context.openFrameStream();
            std::thread([stream] {
                std::vector<std::thread> writers;
                for (int writer = 0; writer < kWriters; ++writer) {
                    writers.emplace_back([stream, writer] {
                        for (int n = 0; n < kFramesPerWriter; ++n) {
                            QByteArray frame = QByteArray::number(writer) + ':' + QByteArray::number(n) + ':';
                            frame.append(QByteArray(kFrameSize - frame.size(), char('a' + writer)));
                            EXPECT_TRUE(stream->writeFrame(frame));
                        }
                    });
                }
                for (std::thread& writer : writers) {
                    writer.join();
                }
                stream->close();
            }).detach();
            return std::shared_ptr<NetworkMessage>();
        });
        server->streamingProxy()->registerOperation(
            "Upload", [this](const NetworkMessage& request, ServletContext& context) {
                auto deferred = context.defer();
                auto head = MessageReplies::response(request, context.form(), {});
                const auto form = context.form();
                const bool streams = context.readBodyFrames(
                    [this](const QByteArray& frame) { received.append(frame); },
                    [deferred, head, form, this](bool clean) {
                        deferred->send(MessageReplies::response(
                            *head, form, {clean ? "clean" : "broken", QString::number(received.size())}));
                    });
                EXPECT_TRUE(streams);
                return std::shared_ptr<NetworkMessage>();
            });
        ASSERT_TRUE(server->start());
    }

    QString url(const char* path) const {
        return QString("http://127.0.0.1:%1%2").arg(server->httpPort()).arg(path);
    }

    static constexpr int kWriters = 4;
    static constexpr int kFramesPerWriter = 400;
    static constexpr int kFrameSize = 2000;

    ServerFixture fixture;
    std::unique_ptr<server::TavmeshServer> server;
    QList<QByteArray> received;
};

TEST_F(ServletExtensionTest, DeferredReplyFromAnotherThreadCarriesTheRequestId) {
    auto reply = ServerFixture::exchange(url("/proxy"), *request(server::MessageForm::Xml, "Later"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->msgID(), "REQID_42");
    EXPECT_EQ(MessageValues::at(*reply, 0), "late");
}

TEST_F(ServletExtensionTest, FrameStreamWritesLengthPrefixedFrames) {
    QByteArray expected;
    for (const QByteArray& frame : QList<QByteArray>{"one", {}, "three", "four", {}, "six", "seven"}) {
        expected += BodyFrameReader::frame(frame);
    }
    const HttpReply reply =
        postBytes(url("/proxy"), request(server::MessageForm::Xml, "Frames")->encode());
    ASSERT_TRUE(reply.transferred);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, expected);

    // Without chunks (HTTP/1.0) the frames follow the head as they are, up to the close.
    const QByteArray body = request(server::MessageForm::Xml, "Frames")->encode();
    RawClient client(server->httpPort());
    ASSERT_TRUE(client.send("POST /proxy HTTP/1.0\r\nHost: x\r\nContent-Length: " + QByteArray::number(body.size()) +
                            "\r\n\r\n" + body));
    EXPECT_TRUE(client.waitClosed());
    const QByteArray raw = client.received();
    const qsizetype headEnd = raw.indexOf("\r\n\r\n");
    ASSERT_GE(headEnd, 0);
    EXPECT_TRUE(raw.startsWith("HTTP/1.1 200"));
    EXPECT_EQ(raw.mid(headEnd + 4), expected);
}

TEST_F(ServletExtensionTest, FramesFromThreadsWritingAtOnceArriveWholeAndInEachThreadsOrder) {
    const HttpReply reply =
        postBytes(url("/proxy"), request(server::MessageForm::Xml, "ManyFrames")->encode());
    ASSERT_TRUE(reply.transferred);
    ASSERT_EQ(reply.status, 200);
    std::vector<int> next(kWriters, 0);
    qsizetype at = 0;
    while (reply.body.size() - at >= BodyFrameReader::kLengthSize) {
        const qsizetype length = qFromBigEndian<quint32>(reply.body.constData() + at);
        at += BodyFrameReader::kLengthSize;
        ASSERT_EQ(length, kFrameSize);
        ASSERT_LE(at + length, reply.body.size());
        const QList<QByteArray> parts = reply.body.mid(at, length).split(':');
        at += length;
        ASSERT_EQ(parts.size(), 3);
        const int writer = parts[0].toInt();
        ASSERT_TRUE(writer >= 0 && writer < kWriters);
        EXPECT_EQ(parts[1].toInt(), next[writer]) << "writer " << writer;
        EXPECT_EQ(parts[2], QByteArray(parts[2].size(), char('a' + writer)));
        next[writer] = parts[1].toInt() + 1;
    }
    EXPECT_EQ(at, reply.body.size());
    EXPECT_EQ(next, std::vector<int>(kWriters, kFramesPerWriter));
}

TEST_F(ServletExtensionTest, StreamedBodyFramesReachTheServletAfterTheHead) {
    const QByteArray head = request(server::MessageForm::Binary, "Upload")->encode();
    const QByteArray frames = BodyFrameReader::frame("a") + BodyFrameReader::frame("bb");
    for (const auto& [tail, expected] :
         {std::pair{QByteArray(), "clean"}, std::pair{QByteArray("\0\0", 2), "broken"}}) {
        received.clear();
        const HttpReply raw = postBytes(url("/proxySt"), head + frames + tail);
        ASSERT_EQ(raw.status, 200);
        auto reply = server::MessageCodec::decode(raw.body);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->msgID(), "REQID_42");
        EXPECT_EQ(MessageValues::at(*reply, 0), expected);
        EXPECT_EQ(MessageValues::at(*reply, 1), "2");
        EXPECT_EQ(received, (QList<QByteArray>{"a", "bb"}));
    }
}

// A chunked upload however its bytes are cut into chunks and into sends: frames larger than a read,
// chunk heads with extensions, several chunks in one send or one byte a send. Each upload is
// answered whole and the next one, on the same connection, is read after it.
TEST_F(ServletExtensionTest, AChunkedStreamedBodyCutAnywhereGivesItsFramesWholeAndInOrder) {
    const QList<QByteArray> frames{"a", QByteArray(40000, 'x'), "", "ccc"};
    const std::shared_ptr<NetworkMessage> head = request(server::MessageForm::Binary, "Upload");
    // The whole answer's body, which ends it: nothing of it is left to be read with the next one.
    const QByteArray answer = *server::MessageCodec::encode(*MessageReplies::response(
        *head, server::MessageForm::Binary, {"clean", QString::number(frames.size())}));
    QByteArray body = head->encode();
    for (const QByteArray& frame : frames) {
        body += BodyFrameReader::frame(frame);
    }
    const auto chunked = [&body](qsizetype chunkSize, const QByteArray& extension) {
        QByteArray bytes;
        for (qsizetype at = 0; at < body.size(); at += chunkSize) {
            const QByteArray piece = body.mid(at, chunkSize);
            bytes += QByteArray::number(piece.size(), 16) + extension + "\r\n" + piece + "\r\n";
        }
        return bytes + "0\r\n\r\n";
    };
    struct Cut {
        qsizetype chunkSize;
        QByteArray extension;
        qsizetype sendSize;
    };
    RawClient client(server->httpPort());
    ASSERT_TRUE(client.connected());
    for (const Cut& cut : {Cut{body.size(), "", 1 << 20}, Cut{7, ";n=v", 1 << 20}, Cut{3, "", 1},
                           Cut{5000, "", 4099}, Cut{1, ";x", 3}}) {
        SCOPED_TRACE(testing::Message() << "chunks of " << cut.chunkSize << ", sends of " << cut.sendSize);
        received.clear();
        const QByteArray bytes = RawClient::postHead("/proxySt", "Transfer-Encoding: chunked\r\n") +
                                 chunked(cut.chunkSize, cut.extension);
        for (qsizetype at = 0; at < bytes.size(); at += cut.sendSize) {
            ASSERT_TRUE(client.send(bytes.mid(at, cut.sendSize)));
        }
        const QByteArray reply = client.readUntil(answer);
        ASSERT_TRUE(reply.startsWith("HTTP/1.1 200") && reply.endsWith(answer)) << reply.left(200).toStdString();
        client.takeReceived();
        EXPECT_EQ(received, frames);
    }
}

} // namespace
} // namespace tavmesh::test
