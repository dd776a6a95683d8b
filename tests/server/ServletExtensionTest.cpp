#include "server/BodyFrameReader.h"
#include "server/MessageReplies.h"
#include "server/MessageValues.h"
#include "tests/server/RawClient.h"
#include "tests/server/ServerFixture.h"

#include <QThread>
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

} // namespace
} // namespace tavmesh::test
