// The socket client and server over real loopback sockets: framing, limits, synchronous replies,
// closes, deadlines and calls from another thread.
#include "communication/LengthFraming.h"
#include "communication/SocketClient.h"
#include "communication/SocketServer.h"
#include "communication/SocketWriteSlots.h"
#include "core/NetworkMessageXml.h"
#include "platform/runloop/Thread.h"
#include "tests/support/EventLoopWait.h"
#include "tests/support/QtPrinters.h"

#include <QTcpSocket>
#include <QtEndian>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>

using namespace tavmesh;
using namespace std::chrono_literals;
using test::waitUntil;

namespace {

const QString kRequest = QStringLiteral("SendRequestData");

// The message is encoded once with an empty payload to learn its overhead, then the same key is
// given enough one-byte letters to fill the gap. If the overhead were 200 bytes, a size of 300
// would add 100 letters. This needs the second addPayload to take the place of the first, and a
// size no smaller than the overhead, because the padding cannot shrink a message.
QByteArray messageOfSize(qsizetype size, const QString& operation = QStringLiteral("SendData")) {
    NetworkMessageXml probe(QStringLiteral("1"), operation, QStringLiteral("MsgTypeRequest"),
                            QStringLiteral("tavurl://t:u/a/s/p"));
    probe.addPayload(QString(), QStringLiteral("contentMsgStr"));
    const qsizetype base = probe.encode().size();
    probe.addPayload(QString(size - base, QLatin1Char('a')), QStringLiteral("contentMsgStr"));
    return probe.encode();
}

// Builds the four length bytes alone, in big-endian order, so that a test can announce a length
// without sending the body. For 500001 the bytes are 00 07 A1 21.
QByteArray header(quint32 length) {
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian<quint32>(length, bytes.data());
    return bytes;
}

// Records what the server delivers; answers requests when told to.
struct Recorder : MessageCallback {
    // Guards received. The tests index the list without the lock, but do so after count() has
    // reached the number they expect.
    std::mutex mutex;
    QList<std::shared_ptr<MessageCallbackData>> received;
    // Weak, so that the recorder handed to the server as its callback does not in turn own that
    // server.
    std::weak_ptr<SocketServer> replyThrough;
    // A null value means that requests get no answer, which is what the deadline test relies on.
    QByteArray reply;

    bool receivedMessage(const std::shared_ptr<MessageCallbackData>& data) override {
        {
            std::lock_guard lock(mutex);
            received.append(data);
        }
        // The lock has been released by now, so writing the reply does not run under the mutex
        // that count() needs. The request's tag is handed back as the socket to answer on.
        auto server = replyThrough.lock();
        if (server && !reply.isNull() && data->msg()->msgOperation() == kRequest) {
            server->writeSyncResponse(reply, data->reqTag());
        }
        return true;
    }
    qsizetype count() {
        std::lock_guard lock(mutex);
        return received.size();
    }
};

// Gives each test its own server and recorder, so socket ids and message counts start afresh.
class SocketTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = SocketServer::create();
        server_->setCallback(recorder_);
        // Port 0 lets the system choose a free port, and the call returns the port chosen. The
        // clients need that number, so setup ends here if it is not positive.
        port_ = server_->startServerOnPort(0);
        ASSERT_GT(port_, 0);
    }
    void TearDown() override {
        // The deadline is set on the class and not on a server or client, so it would outlast the
        // test that changed it. Without this line a later test could inherit 300 ms or a whole
        // hour.
        SocketWriteSlots::setDeadline(30s);
        server_->disconnect();
    }

    // A plain Qt socket as the peer: what it sends is not framed for it.
    std::unique_ptr<QTcpSocket> rawPeer() {
        auto peer = std::make_unique<QTcpSocket>();
        peer->connectToHost(QStringLiteral("127.0.0.1"), quint16(port_));
        // An ASSERT cannot be used here, because it returns without a value and this function must
        // return the peer.
        EXPECT_TRUE(peer->waitForConnected(5000));
        return peer;
    }
    static bool closedByServer(QTcpSocket& peer) {
        // The peer's state changes as its socket events are handled, so it has to be polled in a
        // wait that lets events run, not read once.
        return waitUntil([&] { return peer.state() == QAbstractSocket::UnconnectedState; });
    }

    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
    std::shared_ptr<SocketServer> server_;
    int port_ = 0;
};

} // namespace

TEST_F(SocketTransportTest, FramesAreDeliveredInOrderWithTheirSocketId) {
    auto client = SocketClient::create();
    ASSERT_TRUE(client->connectToIP(QStringLiteral("127.0.0.1"), port_));
    EXPECT_EQ(client->socketStatus(), SocketClient::kConnected);
    // The sizes differ so that they also show the order: the check below expects 300 + 100 * i,
    // which gives 500 for the third message.
    for (int size : {300, 400, 500}) {
        EXPECT_EQ(client->writeData(messageOfSize(size)), 0);
    }
    ASSERT_TRUE(waitUntil([&] { return recorder_->count() == 3; }));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(recorder_->received[i]->msg()->encode().size(), 300 + 100 * i);
        EXPECT_EQ(recorder_->received[i]->reqTag(), 0); // the first socket this server accepted
    }
}

// Frames written while the server does not read fill the system's buffer: the rest of one and the
// frames after it wait in the socket's own buffer, and all arrive whole and in order.
TEST_F(SocketTransportTest, FramesTheSystemCannotTakeAtOnceArriveWholeAndInOrder) {
    auto client = SocketClient::create();
    ASSERT_TRUE(client->connectToIP(QStringLiteral("127.0.0.1"), port_));
    QList<QByteArray> sent;
    for (int i = 0; i < 60; ++i) {
        // Even frames are large and odd ones small, and no two have the same length. The 30 large
        // ones come to about 14.7 million bytes, written before the wait below first lets the
        // server read. The longest is 490058 bytes, still under the frame limit.
        sent.append(messageOfSize(i % 2 == 0 ? 490000 + i : 300 + i));
        EXPECT_EQ(client->writeData(sent.last()), 0);
    }
    ASSERT_TRUE(waitUntil([&] { return recorder_->count() == sent.size(); }));
    for (qsizetype i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(recorder_->received[i]->msg()->encode(), sent[i]) << i;
    }
}

TEST_F(SocketTransportTest, TheFrameLimitIsFiveHundredThousandBytes) {
    auto peer = rawPeer();
    const QByteArray largest = messageOfSize(LengthFraming::kMaxFrameLength);
    ASSERT_EQ(largest.size(), 500000);
    peer->write(LengthFraming::frame(largest));
    ASSERT_TRUE(waitUntil([&] { return recorder_->count() == 1; }));
    EXPECT_EQ(recorder_->received[0]->msg()->encode(), largest);

    // Just the length is sent, one over the limit, so the close has to come from the length and
    // cannot depend on a body arriving.
    peer->write(header(500001));
    EXPECT_TRUE(closedByServer(*peer));
    EXPECT_EQ(recorder_->count(), 1);
}

TEST_F(SocketTransportTest, AnEmptyOrUnparsableBodyClosesOnlyThatPeer) {
    const QByteArray broken[] = {header(0), LengthFraming::frame("not a message")};
    // Connected before the broken peers, so that it lives through both closes and its later
    // message shows that the server still serves it.
    auto bystander = rawPeer();
    for (const QByteArray& bytes : broken) {
        auto peer = rawPeer();
        peer->write(bytes);
        EXPECT_TRUE(closedByServer(*peer)) << bytes.toStdString();
    }
    bystander->write(LengthFraming::frame(messageOfSize(300)));
    EXPECT_TRUE(waitUntil([&] { return recorder_->count() == 1; }));
    EXPECT_EQ(bystander->state(), QAbstractSocket::ConnectedState);
}

TEST_F(SocketTransportTest, ASynchronousRequestGetsItsReplyOnTheSameSocket) {
    recorder_->replyThrough = server_;
    recorder_->reply = messageOfSize(250);
    auto client = SocketClient::create();
    ASSERT_TRUE(client->connectToIP(QStringLiteral("127.0.0.1"), port_));
    // Client and server share this thread, so the wait for the reply has to let the server's
    // events run. The second request shows that the socket stays usable after a reply.
    EXPECT_EQ(client->writeSyncData(messageOfSize(300, kRequest)), recorder_->reply);
    EXPECT_EQ(client->writeSyncData(messageOfSize(301, kRequest)), recorder_->reply);
}

TEST_F(SocketTransportTest, RepliesToUnknownOrClosedSocketsFail) {
    // No socket has connected yet, so the server knows no id 7 and refuses the reply with -5.
    EXPECT_EQ(server_->writeSyncResponse(messageOfSize(250), 7), -5);

    auto peer = rawPeer();
    peer->write(LengthFraming::frame(messageOfSize(300)));
    ASSERT_TRUE(waitUntil([&] { return recorder_->count() == 1; }));
    // The tag of a delivered message is the id of the socket it came on, which is what
    // writeSyncResponse takes.
    const int socketID = recorder_->received[0]->reqTag();
    peer->abort();
    // The server drops the socket once it sees the close.
    EXPECT_TRUE(waitUntil([&] { return server_->writeSyncResponse(messageOfSize(250), socketID) == -5; }));
}

TEST_F(SocketTransportTest, AClosedClientRefusesWritesAndARequestWithoutReplyEndsAtTheDeadline) {
    // Must be set before the request is written. The recorder has no replyThrough in this test, so
    // receivedMessage takes the request and sends nothing back.
    SocketWriteSlots::setDeadline(300ms);
    auto client = SocketClient::create();
    ASSERT_TRUE(client->connectToIP(QStringLiteral("127.0.0.1"), port_));
    // Nobody answers: the deadline closes the socket and the request gives nothing.
    EXPECT_TRUE(client->writeSyncData(messageOfSize(300, kRequest)).isNull());
    EXPECT_TRUE(waitUntil([&] { return client->socketStatus() == SocketClient::kClosed; }));
    EXPECT_EQ(client->writeData(messageOfSize(300)), -5);

    auto other = SocketClient::create();
    ASSERT_TRUE(other->connectToIP(QStringLiteral("127.0.0.1"), port_));
    // A close asked for by the caller makes later writes fail with the same -5 as a close by the
    // deadline.
    other->disconnect();
    EXPECT_EQ(other->writeData(messageOfSize(300)), -5);
}

TEST_F(SocketTransportTest, ConnectingToAPortNobodyListensOnFails) {
    auto probe = SocketServer::create();
    // Starting a server and closing it again yields a port that was free a moment ago and has no
    // listener now.
    const int freePort = probe->startServerOnPort(0);
    probe->disconnect();
    auto client = SocketClient::create();
    EXPECT_FALSE(client->connectToIP(QStringLiteral("127.0.0.1"), freePort));
    EXPECT_EQ(client->socketStatus(), SocketClient::kClosed);
    // This port does have a listener, so it is the missing address that makes the call fail.
    EXPECT_FALSE(client->connectToIP(QString(), port_));
}

TEST_F(SocketTransportTest, WritesFromAnotherThreadArePostedToTheSocketsThread) {
    recorder_->replyThrough = server_;
    recorder_->reply = messageOfSize(260);
    platform::Thread owner(QStringLiteral("test.socket-owner"));
    owner.start();
    std::shared_ptr<SocketClient> client;
    // connected holds the result and tried tells that the attempt is over. tried is set last, so
    // once the main thread sees it, client and connected are set too. A failed connection then
    // fails its own check and does not run out the wait.
    std::atomic<bool> connected{false};
    std::atomic<bool> tried{false};
    // The client is created on the owner's thread so that its socket belongs there and the writes
    // below have to cross threads.
    owner.runLoop()->post([&] {
        client = SocketClient::create();
        connected = client->connectToIP(QStringLiteral("127.0.0.1"), port_);
        tried = true;
    });
    ASSERT_TRUE(waitUntil([&] { return tried.load(); }));
    ASSERT_TRUE(connected.load());

    // The main thread serves the server while it waits for the client's thread to write.
    EXPECT_EQ(client->writeData(messageOfSize(300)), 0);
    EXPECT_EQ(client->writeSyncData(messageOfSize(310, kRequest)), recorder_->reply);
    EXPECT_EQ(recorder_->count(), 2);
    std::atomic<bool> dropped{false};
    // The client is released on the thread that owns its socket. Waiting for dropped also keeps
    // the captured locals alive until the posted call has finished.
    owner.runLoop()->post([&] {
        client.reset();
        dropped = true;
    });
    EXPECT_TRUE(waitUntil([&] { return dropped.load(); }));
}

TEST_F(SocketTransportTest, AClientWhoseThreadHasEndedFailsAtOnce) {
    // Were the write posted to the ended thread and waited for, it would wait out this deadline.
    SocketWriteSlots::setDeadline(std::chrono::hours(1));
    std::shared_ptr<SocketClient> client;
    {
        // The inner block destroys the thread at its end while the client lives on outside it.
        platform::Thread owner(QStringLiteral("test.short-lived"));
        owner.start();
        std::atomic<bool> tried{false};
        owner.runLoop()->post([&] {
            client = SocketClient::create();
            client->connectToIP(QStringLiteral("127.0.0.1"), port_);
            tried = true;
        });
        ASSERT_TRUE(waitUntil([&] { return tried.load(); }));
        // Checked while the thread still runs, so that the -5 below comes from the thread's end
        // and not from a connection that failed.
        ASSERT_EQ(client->socketStatus(), SocketClient::kConnected);
    }
    EXPECT_EQ(client->writeData(messageOfSize(300)), -5);
    EXPECT_TRUE(client->writeSyncData(messageOfSize(300, kRequest)).isNull());
    client->disconnect();
    client.reset(); // nothing left to delete on the ended thread
}
