#include "communication/StSender.h"
#include "server/MessageValues.h"
#include "tests/server/StreamingFixture.h"
#include "tests/support/EventLoopWait.h"

#include <gtest/gtest.h>

namespace tavmesh::test {
namespace {

using namespace std::chrono_literals;
using server::StreamingService;

const QString kSender = QStringLiteral("tavurl://dev1:ann@example.org/sondrel/room/localSender/");
const QString kOther = QStringLiteral("tavurl://dev9:eve@example.org/sondrel/room/localSender/");
const QString kReceiverA = QStringLiteral("tavurl://dev2:bob@example.org/sondrel/room/localReceiver/");
const QString kReceiverB = QStringLiteral("tavurl://dev3:cy@example.org/sondrel/room/localReceiver/");
const QString kReceiverC = QStringLiteral("tavurl://dev4:di@example.org/sondrel/room/localReceiver/");

class StreamingServiceTest : public ::testing::Test {
protected:
    void startWith(server::StreamingSettings settings) {
        streaming = std::make_unique<StreamingFixture>(settings);
        ASSERT_TRUE(streaming->start());
        session = streaming->login();
        ASSERT_FALSE(session.isEmpty());
    }
    void SetUp() override { startWith(server::StreamingSettings()); }

    QString startSender(const QString& source) {
        return streaming->answer(StreamingService::kStartSenderSt, QString(),
                                 {{"sessionID", session}, {"sourceID", source}});
    }
    QString addReceiver(const QString& stream, const QString& destination, const QString& sessionId,
                        const QString& source = kSender) {
        return streaming->answer(StreamingService::kAddReceiverSt, source,
                                 {{"sessionID", sessionId},
                                  {"proxyConnectionId", stream},
                                  {"sourceID", source},
                                  {"destinationId", destination}});
    }
    QString startReceiver(const QString& address) {
        return streaming->answer(StreamingService::kStartReceiverSt, address,
                                 {{"sessionID", session},
                                  {"sourceID", address},
                                  {"isAuthenticated", "false"},
                                  {"isKeepMessages", "false"},
                                  {"isForceNewTunnel", "true"}});
    }
    QByteArray getServiceMessage(const QString& address) const {
        return StreamingFixture::request(StreamingService::kGetServiceMessageSt, address,
                                         {{"sessionID", session}, {"receiverID", address}})
            ->encode();
    }
    std::unique_ptr<DownloadReader> download(const QString& address) {
        auto reader = std::make_unique<DownloadReader>();
        EXPECT_TRUE(reader->start(streaming->url(), getServiceMessage(address)));
        return reader;
    }
    std::shared_ptr<StSender> upload(const QString& stream) {
        auto sender = StSender::create();
        sender->startSend(streaming->url());
        sender->sendChunk(StreamingFixture::request(StreamingService::kSendDataSt, kSender,
                                                    {{"sessionID", session}, {"proxyConnectionId", stream}})
                              ->encode());
        return sender;
    }
    bool waitForDownloads(int count) {
        return waitUntil([&] { return streaming->service().relay().openDownloads() == count; });
    }
    static QStringList ids(const DownloadReader& reader) {
        QStringList result;
        for (const auto& message : reader.messages()) {
            result.append(message->msgID());
        }
        return result;
    }

    std::unique_ptr<StreamingFixture> streaming;
    QString session;
};

TEST_F(StreamingServiceTest, OperationsCheckTheSessionAndWhoOwnsTheStream) {
    EXPECT_TRUE(streaming
                    ->answer(StreamingService::kStartSenderSt, QString(),
                             {{"sessionID", "not one of ours"}, {"sourceID", kSender}})
                    .isNull());
    EXPECT_TRUE(startSender(QStringLiteral("no address")).isNull());
    const QString first = startSender(kSender);
    const QString second = startSender(kSender);
    EXPECT_EQ(first, QStringLiteral("1"));
    EXPECT_EQ(second, QStringLiteral("2"));

    const QString otherSession = streaming->login();
    ASSERT_NE(otherSession, session);
    EXPECT_TRUE(addReceiver(first, kReceiverA, otherSession).isNull()) << "another session's stream";
    EXPECT_TRUE(addReceiver(first, kReceiverA, session, kOther).isNull()) << "another source";
    EXPECT_TRUE(addReceiver(QStringLiteral("77"), kReceiverA, session).isNull()) << "no such stream";
    EXPECT_TRUE(addReceiver(first, QStringLiteral("nobody"), session).isNull()) << "no address";
    EXPECT_EQ(addReceiver(first, kReceiverA, session), QStringLiteral("0"));
    EXPECT_EQ(addReceiver(first, kReceiverA, session), QStringLiteral("0")) << "added twice";

    EXPECT_EQ(startReceiver(kReceiverA), QStringLiteral("0"));
    EXPECT_TRUE(startReceiver(QStringLiteral("nobody")).isNull());
    // A download for a receiver nobody started is refused with one message, not a stream.
    const auto refused = ServerFixture::exchange(
        streaming->url(), *NetworkMessageBin::create(getServiceMessage(kReceiverB)));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->msgType(), QLatin1String(kMsgTypeException));
    EXPECT_EQ(server::MessageValues::at(*refused, 0), QLatin1String(StreamingService::kReasonReceiver));
}

TEST_F(StreamingServiceTest, FramesOfOneUploadReachEveryDestinationInOrder) {
    const QString stream = startSender(kSender);
    for (const QString& receiver : {kReceiverA, kReceiverB, kReceiverC}) {
        ASSERT_EQ(startReceiver(receiver), QStringLiteral("0"));
    }
    ASSERT_EQ(addReceiver(stream, kReceiverA, session), QStringLiteral("0"));
    ASSERT_EQ(addReceiver(stream, kReceiverB, session), QStringLiteral("0"));
    auto a = download(kReceiverA);
    auto b = download(kReceiverB);
    auto c = download(kReceiverC);
    ASSERT_TRUE(waitForDownloads(3));

    auto sender = upload(stream);
    QStringList sent;
    for (int n = 1; n <= 20; ++n) {
        sender->sendChunk(StreamingFixture::framed(StreamingFixture::sendData(kSender, n, QByteArray(172, char(n)))));
        sent.append(QString::number(n));
        if (n == 10) {
            // A frame claiming another sender is not relayed.
            sender->sendChunk(StreamingFixture::framed(StreamingFixture::sendData(kOther, 99, "forged")));
        }
    }
    ASSERT_TRUE(waitUntil([&] { return a->count() >= 20 && b->count() >= 20; }));
    EXPECT_EQ(ids(*a), sent);
    EXPECT_EQ(ids(*b), sent);
    EXPECT_EQ(a->messages().first()->getPayloadRawWithIndex(0), QByteArray(172, char(1)));
    EXPECT_EQ(c->count(), 0);
    EXPECT_FALSE(a->failed() || b->failed() || a->ended() || b->ended());
    sender->stopSendWithStatus(QString());
}

TEST_F(StreamingServiceTest, AStreamOutlivesItsUploadsAndANewDownloadReplacesTheOld) {
    const QString stream = startSender(kSender);
    ASSERT_EQ(startReceiver(kReceiverA), QStringLiteral("0"));
    ASSERT_EQ(addReceiver(stream, kReceiverA, session), QStringLiteral("0"));
    auto first = download(kReceiverA);
    ASSERT_TRUE(waitForDownloads(1));

    auto sender = upload(stream);
    sender->sendChunk(StreamingFixture::framed(StreamingFixture::sendData(kSender, 1, "one")));
    ASSERT_TRUE(waitUntil([&] { return first->count() == 1; }));
    sender->stopSendWithStatus(QString());
    ASSERT_TRUE(waitUntil([&] { return streaming->service().relay().openUploads() == 0; }));

    // The replaced download ends plainly, without a renewal.
    auto second = download(kReceiverA);
    ASSERT_TRUE(waitUntil([&] { return first->ended(); }));
    EXPECT_EQ(first->count(), 1);

    auto again = upload(stream);
    again->sendChunk(StreamingFixture::framed(StreamingFixture::sendData(kSender, 2, "two")));
    ASSERT_TRUE(waitUntil([&] { return second->count() == 1; }));
    EXPECT_EQ(ids(*second), QStringList{"2"});
    again->stopSendWithStatus(QString());
}

TEST_F(StreamingServiceTest, AnIdleDownloadIsRenewedAndAnIdleUploadAnswered) {
    startWith(StreamingFixture::fastSettings());
    const QString stream = startSender(kSender);
    ASSERT_EQ(startReceiver(kReceiverA), QStringLiteral("0"));
    auto reader = download(kReceiverA);
    ASSERT_TRUE(waitUntil([&] { return reader->ended(); }));
    ASSERT_EQ(reader->count(), 1);
    const auto renewal = reader->messages().first();
    EXPECT_EQ(renewal->msgType(), QLatin1String(kMsgTypeException));
    EXPECT_EQ(renewal->msgOperation(), QLatin1String(StreamingService::kGetServiceMessageSt));
    EXPECT_FALSE(reader->failed());

    auto sender = upload(stream);
    ASSERT_TRUE(waitUntil([&] { return streaming->service().relay().openUploads() == 1; }));
    // The answer ends the upload for the client too.
    ASSERT_TRUE(waitUntil([&] { return !sender->isSending(); }));
    EXPECT_EQ(streaming->service().relay().openUploads(), 0);
}

} // namespace
} // namespace tavmesh::test
