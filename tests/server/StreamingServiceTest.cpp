#include "communication/StSender.h"
#include "server/streaming/FrameDrops.h"
#include "server/MessageValues.h"
#include "tests/server/StreamingFixture.h"
#include "tests/server/TwoUsers.h"
#include "tests/support/EventLoopWait.h"

#include <algorithm>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
    void startWith(server::StreamingSettings settings, int writeTimeoutSeconds = 0) {
        streaming = std::make_unique<StreamingFixture>(settings);
        if (writeTimeoutSeconds > 0) {
            streaming->config().writeTimeoutSeconds = writeTimeoutSeconds;
        }
        ASSERT_TRUE(streaming->start());
        session = streaming->login();
        ASSERT_FALSE(session.isEmpty());
    }
    void SetUp() override { startWith(server::StreamingSettings()); }

    QString startSender(const QString& source, const QString& sessionId = {}) {
        return streaming->answer(StreamingService::kStartSenderSt, QString(),
                                 {{"sessionID", sessionId.isNull() ? session : sessionId}, {"sourceID", source}});
    }
    QString addReceiver(const QString& stream, const QString& destination, const QString& sessionId,
                        const QString& source = kSender) {
        return streaming->answer(StreamingService::kAddReceiverSt, source,
                                 {{"sessionID", sessionId},
                                  {"proxyConnectionId", stream},
                                  {"sourceID", source},
                                  {"destinationId", destination}});
    }
    QString startReceiver(const QString& address, const QString& sessionId = {}) {
        return streaming->answer(StreamingService::kStartReceiverSt, address,
                                 {{"sessionID", sessionId.isNull() ? session : sessionId},
                                  {"sourceID", address},
                                  {"isAuthenticated", "false"},
                                  {"isKeepMessages", "false"},
                                  {"isForceNewTunnel", "true"}});
    }
    QByteArray getServiceMessage(const QString& address, const QString& sessionId = {}) const {
        return StreamingFixture::request(StreamingService::kGetServiceMessageSt, address,
                                         {{"sessionID", sessionId.isNull() ? session : sessionId},
                                          {"receiverID", address}})
            ->encode();
    }
    std::unique_ptr<DownloadReader> download(const QString& address, const QString& sessionId = {}) {
        auto reader = std::make_unique<DownloadReader>();
        EXPECT_TRUE(reader->start(streaming->url(), getServiceMessage(address, sessionId)));
        return reader;
    }
    std::shared_ptr<StSender> upload(const QString& stream, const QString& sessionId = {},
                                     const QString& source = kSender) {
        auto sender = StSender::create();
        sender->startSend(streaming->url());
        sender->sendChunk(StreamingFixture::request(StreamingService::kSendDataSt, source,
                                                    {{"sessionID", sessionId.isNull() ? session : sessionId},
                                                     {"proxyConnectionId", stream}})
                              ->encode());
        return sender;
    }
    // The reason of a refusal, or "0 accepted".
    QString refusal(const char* operation, const QString& address, const QString& sessionId) {
        const auto reply = streaming->call(operation, address, {{"sessionID", sessionId}, {"sourceID", address}});
        if (!reply) {
            return QStringLiteral("no reply");
        }
        return reply->msgType() == QLatin1String(kMsgTypeException) ? server::MessageValues::at(*reply, 0)
                                                                     : QStringLiteral("accepted");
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

// A talker holding the button far longer than the write deadline: the download and the upload
// stay the same connections and every frame arrives. The deadline bounds each write, not the
// stream's age.
TEST_F(StreamingServiceTest, AStreamLongerThanTheWriteDeadlineIsNeitherCutNorLosesFrames) {
    startWith(server::StreamingSettings(), 1);
    const QString stream = startSender(kSender);
    ASSERT_EQ(startReceiver(kReceiverA), QStringLiteral("0"));
    ASSERT_EQ(addReceiver(stream, kReceiverA, session), QStringLiteral("0"));
    auto listener = download(kReceiverA);
    ASSERT_TRUE(waitForDownloads(1));

    auto sender = upload(stream);
    QStringList sent;
    const auto until = std::chrono::steady_clock::now() + 4s;
    for (int n = 1; std::chrono::steady_clock::now() < until; ++n) {
        sender->sendChunk(StreamingFixture::framed(StreamingFixture::sendData(kSender, n, QByteArray(172, 'v'))));
        sent.append(QString::number(n));
        waitUntil([] { return false; }, 20ms);
    }
    ASSERT_TRUE(waitUntil([&] { return listener->count() >= sent.size() || listener->ended(); }));
    EXPECT_EQ(ids(*listener), sent);
    EXPECT_FALSE(listener->ended() || listener->failed());
    EXPECT_EQ(streaming->service().relay().openDownloads(), 1);
    EXPECT_EQ(streaming->service().relay().openUploads(), 1);
    EXPECT_TRUE(sender->isSending());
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

// The password user and a certificate user on one streaming proxy.
class StreamingUsersTest : public StreamingServiceTest {
protected:
    void SetUp() override {}
    void startTwoUsers(server::StreamingSettings settings = {}, server::MemoryStreamRouteLimits limits = {}) {
        streaming = std::make_unique<StreamingFixture>(settings);
        ASSERT_TRUE(TwoUsers::addCertificateUser(streaming->config()));
        streaming->routeLimits() = limits;
        ASSERT_TRUE(streaming->start());
        session = TwoUsers::passwordLogin(streaming->url());
        other = TwoUsers::certificateLogin(streaming->url());
        ASSERT_FALSE(session.isEmpty());
        ASSERT_FALSE(other.isEmpty());
    }
    QString other;
    // The other user's own addresses.
    const QString othersSender =
        QStringLiteral("tavurl://dev9:%1/sondrel/room/localSender/").arg(QLatin1String(TwoUsers::kCertificateUser));
    const QString othersReceiver =
        QStringLiteral("tavurl://dev9:%1/sondrel/room/localReceiver/").arg(QLatin1String(TwoUsers::kCertificateUser));
};

// The shared login's addresses name people without a login of their own; the other user's name
// the other user, who has one.
TEST_F(StreamingUsersTest, AnAddressIsReceivedAtStreamedFromOrDownloadedOnlyByTheLoginOfThePersonItNames) {
    startTwoUsers();
    const QString stream = startSender(kSender);
    ASSERT_EQ(startReceiver(kReceiverA), QStringLiteral("0"));
    ASSERT_EQ(addReceiver(stream, kReceiverA, session), QStringLiteral("0"));
    auto owners = download(kReceiverA);
    ASSERT_TRUE(waitForDownloads(1));

    EXPECT_EQ(refusal(StreamingService::kStartReceiverSt, kReceiverA, other), StreamingService::kReasonAddressInUse);
    EXPECT_EQ(refusal(StreamingService::kStartSenderSt, kReceiverA, other), StreamingService::kReasonForeignSource);
    const auto intruder =
        ServerFixture::exchange(streaming->url(), *NetworkMessageBin::create(getServiceMessage(kReceiverA, other)));
    ASSERT_TRUE(intruder);
    EXPECT_EQ(server::MessageValues::at(*intruder, 0), QLatin1String(StreamingService::kReasonReceiver));

    // The address the owner streams from, which nobody receives at, is the owner's as well: the
    // other user can neither stream as it nor receive at it. One naming the other user is the
    // other user's.
    EXPECT_EQ(refusal(StreamingService::kStartSenderSt, kSender, other), StreamingService::kReasonForeignSource);
    EXPECT_EQ(refusal(StreamingService::kStartReceiverSt, kSender, other), StreamingService::kReasonAddressInUse);
    EXPECT_EQ(refusal(StreamingService::kStartReceiverSt, othersSender, session), StreamingService::kReasonAddressInUse);
    EXPECT_EQ(refusal(StreamingService::kStartSenderSt, othersSender, session), StreamingService::kReasonForeignSource);
    const QString others = startSender(othersSender, other);
    ASSERT_GT(others.toInt(), 0);
    EXPECT_GT(startSender(othersSender, other).toInt(), 0) << "the same user opens another stream from it";

    auto sender = upload(stream);
    sender->sendChunk(StreamingFixture::framed(StreamingFixture::sendData(kSender, 1, "one")));
    ASSERT_TRUE(waitUntil([&] { return owners->count() == 1; }));
    EXPECT_EQ(ids(*owners), QStringList{"1"});

    // Another session of the same user takes the address over.
    const QString again = TwoUsers::passwordLogin(streaming->url());
    ASSERT_EQ(startReceiver(kReceiverA, again), QStringLiteral("0"));
    auto taken = download(kReceiverA, again);
    ASSERT_TRUE(waitUntil([&] { return owners->ended(); }));
    ASSERT_TRUE(waitForDownloads(1));
    sender->sendChunk(StreamingFixture::framed(StreamingFixture::sendData(kSender, 2, "two")));
    ASSERT_TRUE(waitUntil([&] { return taken->count() == 1; }));
    EXPECT_EQ(ids(*taken), QStringList{"2"});
    sender->stopSendWithStatus(QString());
}

TEST_F(StreamingUsersTest, EachUserHasAShareOfStreamsReceiversDestinationsAndUploads) {
    server::StreamingSettings settings;
    settings.maxUploadsPerUser = 1;
    server::MemoryStreamRouteLimits limits;
    limits.maxStreamsPerUser = 2;
    limits.maxReceiversPerUser = 2;
    limits.maxDestinationBytesPerUser = 2 * server::MemoryStreamRouteStore::destinationCost(kReceiverA);
    startTwoUsers(settings, limits);

    const QString stream = startSender(kSender);
    ASSERT_FALSE(startSender(kSender).isNull());
    EXPECT_EQ(refusal(StreamingService::kStartSenderSt, kSender, session), StreamingService::kReasonQuota);
    EXPECT_FALSE(startSender(othersSender, other).isNull()) << "the other user's share is its own";

    ASSERT_EQ(startReceiver(kReceiverA), QStringLiteral("0"));
    ASSERT_EQ(startReceiver(kReceiverB), QStringLiteral("0"));
    EXPECT_EQ(startReceiver(kReceiverA), QStringLiteral("0")) << "claimed again, not counted again";
    EXPECT_EQ(refusal(StreamingService::kStartReceiverSt, kReceiverC, session), StreamingService::kReasonQuota);
    EXPECT_EQ(startReceiver(othersReceiver, other), QStringLiteral("0"));

    EXPECT_EQ(addReceiver(stream, kReceiverA, session), QStringLiteral("0"));
    EXPECT_EQ(addReceiver(stream, kReceiverB, session), QStringLiteral("0"));
    EXPECT_TRUE(addReceiver(stream, kReceiverC, session).isNull()) << "over the user's destination bytes";

    auto first = upload(stream);
    first->sendChunk(StreamingFixture::framed(StreamingFixture::sendData(kSender, 1, "one")));
    ASSERT_TRUE(waitUntil([&] { return streaming->service().relay().openUploads() == 1; }));
    auto second = upload(stream);
    ASSERT_TRUE(waitUntil([&] { return !second->isSending(); })) << "over the user's open uploads";
    EXPECT_TRUE(first->isSending());
    EXPECT_EQ(streaming->service().relay().openUploads(), 1);
    first->stopSendWithStatus(QString());
}

TEST_F(StreamingServiceTest, AnUploadOfOnlyItsHeadEndsSoonAndFramesNoDownloadTookAreCounted) {
    server::StreamingSettings settings;
    settings.uploadIdleTimeout = std::chrono::minutes(10);
    settings.headOnlyTimeout = 300ms;
    settings.sweepPeriod = 50ms;
    startWith(settings);
    const QString stream = startSender(kSender);
    ASSERT_EQ(startReceiver(kReceiverA), QStringLiteral("0"));
    ASSERT_EQ(addReceiver(stream, kReceiverA, session), QStringLiteral("0"));
    auto headOnly = upload(stream);
    auto framed = upload(stream);
    framed->sendChunk(StreamingFixture::framed(StreamingFixture::sendData(kSender, 1, "one")));
    ASSERT_TRUE(waitUntil([&] { return !headOnly->isSending(); }));
    EXPECT_TRUE(framed->isSending());
    EXPECT_EQ(streaming->service().relay().openUploads(), 1);
    // kReceiverA holds no download: its copy of the frame was dropped.
    EXPECT_TRUE(waitUntil([&] { return streaming->service().relay().droppedFrames() == 1; }));
    framed->stopSendWithStatus(QString());
}

// A download through a socket that reads only when told to, with a small receive buffer.
class StalledReader {
public:
    StalledReader(quint16 port, const QByteArray& body) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int small = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        const QByteArray request = "POST /proxySt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                   QByteArray::number(body.size()) + "\r\n\r\n" + body;
        ok_ = ok_ && ::send(fd_, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size();
    }
    ~StalledReader() { ::close(fd_); }
    bool ok() const { return ok_; }
    // Everything until the response or the connection ends.
    QByteArray readAll() {
        QByteArray all;
        char buffer[65536];
        while (!all.endsWith("\r\n0\r\n\r\n")) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            all.append(buffer, n);
        }
        return all;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// The numbers of the voice messages in a chunked download body.
QList<int> numbersIn(const QByteArray& response) {
    QList<int> numbers;
    qsizetype at = response.indexOf("\r\n\r\n");
    if (at < 0) {
        return numbers;
    }
    at += 4;
    QByteArray frames;
    while (at < response.size()) {
        const qsizetype lineEnd = response.indexOf("\r\n", at);
        if (lineEnd < 0) {
            break;
        }
        const qsizetype size = response.mid(at, lineEnd - at).toLongLong(nullptr, 16);
        if (size == 0 || lineEnd + 2 + size > response.size()) {
            break;
        }
        frames += response.mid(lineEnd + 2, size);
        at = lineEnd + 2 + size + 2;
    }
    FrameAssembler cutter;
    cutter.feed(frames, [&](const QByteArray& frame) {
        if (const auto message = NetworkMessageBin::create(frame)) {
            numbers.append(message->msgID().toInt());
        }
        return true;
    });
    return numbers;
}

class StalledDownloadTest : public StreamingServiceTest {
protected:
    static constexpr int kFrames = 300;

    // A receiver whose client does not read while a talker sends far more than the system's
    // buffers hold; answers its download.
    std::unique_ptr<StalledReader> stall(int writeTimeoutSeconds) {
        server::StreamingSettings settings;
        settings.maxQueuedFrames = 4;
        startWith(settings, writeTimeoutSeconds);
        const QString stream = startSender(kSender);
        EXPECT_EQ(startReceiver(kReceiverA), QStringLiteral("0"));
        EXPECT_EQ(addReceiver(stream, kReceiverA, session), QStringLiteral("0"));
        auto reader = std::make_unique<StalledReader>(streaming->server().httpPort(), getServiceMessage(kReceiverA));
        EXPECT_TRUE(reader->ok());
        EXPECT_TRUE(waitForDownloads(1));
        const QByteArray payload(30000, 'v'); // a piece must fit the upload's buffer
        sender = upload(stream);
        for (int n = 1; n <= kFrames; ++n) {
            EXPECT_TRUE(waitUntil([&] { return sender->bufferLimit() == 0; }));
            sender->sendChunk(StreamingFixture::framed(StreamingFixture::sendData(kSender, n, payload)));
        }
        EXPECT_TRUE(waitUntil([&] { return streaming->service().relay().relayedFrames() == kFrames; }));
        return reader;
    }
    void TearDown() override {
        if (sender) {
            sender->stopSendWithStatus(QString());
        }
    }
    std::shared_ptr<StSender> sender;
};

TEST_F(StalledDownloadTest, AReaderThatFallsBehindGetsTheNewestFramesAfterAGap) {
    const qint64 droppedBefore = server::FrameDrops::slowReaders().total();
    auto reader = stall(60);
    streaming->service().relay().closeAll();
    const QList<int> numbers = numbersIn(reader->readAll());
    ASSERT_FALSE(numbers.isEmpty());
    EXPECT_LT(numbers.size(), kFrames) << "the oldest waiting frames were dropped";
    EXPECT_EQ(server::FrameDrops::slowReaders().total() - droppedBefore, kFrames - numbers.size())
        << "each dropped frame is counted";
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    EXPECT_EQ(numbers.first(), 1);
    EXPECT_EQ(numbers.last(), kFrames);
}

TEST_F(StalledDownloadTest, AReaderThatNeverReadsIsDroppedAtTheWriteDeadline) {
    auto reader = stall(1);
    ASSERT_TRUE(waitUntil([&] { return streaming->service().relay().openDownloads() == 0; }, 20s));
}

} // namespace
} // namespace tavmesh::test
