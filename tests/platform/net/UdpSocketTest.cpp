/*
 * Checks a datagram socket that hands over data only on request: `receive(tag)` places a request,
 * each datagram goes to the delegate with that tag, and the delegate's return value ends the
 * request or keeps it. Sockets take their delegate as a bare pointer, so the tests declare each
 * delegate before its socket, which is then destroyed first.
 */
#include "platform/net/UdpSocket.h"

#include "tests/support/EventLoopWait.h"
#include "tests/support/QtPrinters.h"

#include <gtest/gtest.h>

using namespace tavmesh;
using tavmesh::platform::UdpSocket;

namespace {

// Keeps what it receives; answers `endRequest` for every datagram.
struct Recorder : platform::UdpSocketDelegate {
    bool onUdpSocketDidReceiveData(UdpSocket&, const QByteArray& data, long tag, const QString& host,
                                   quint16) override {
        received.append(data);
        tags.append(tag);
        hosts.append(host);
        return endRequest;
    }
    QList<QByteArray> received;
    QList<long> tags;
    QStringList hosts;
    bool endRequest = true;
};

// Port 0 lets the system choose a free port, to be read from `localPort()`. No receive request is
// placed here; a caller that wants data must do so. A failed step is reported, yet the socket is
// still returned.
std::unique_ptr<UdpSocket> bound(Recorder& recorder, quint16 port = 0) {
    auto socket = UdpSocket::create();
    QString error;
    EXPECT_TRUE(socket->enableBroadcast(true, &error)) << error.toStdString();
    EXPECT_TRUE(socket->bindToPort(port, &error)) << error.toStdString();
    socket->setDelegate(&recorder);
    return socket;
}

} // namespace

TEST(UdpSocket, TwoSocketsOnOnePortBothHearALoopbackBroadcast) {
    Recorder first, second;
    auto a = bound(first);
    const quint16 port = a->localPort();
    ASSERT_NE(port, 0);
    auto b = bound(second, port);
    a->receive(0);
    b->receive(0);
    Recorder senderRecorder;
    auto sender = bound(senderRecorder);
    ASSERT_TRUE(sender->sendData("hello", QStringLiteral("127.255.255.255"), port, 0));
    EXPECT_TRUE(test::waitUntil([&] { return first.received.size() == 1 && second.received.size() == 1; }));
    EXPECT_EQ(first.received.value(0), QByteArray("hello"));
    EXPECT_EQ(second.received.value(0), QByteArray("hello"));
    EXPECT_EQ(first.hosts.value(0), QStringLiteral("127.0.0.1"));
}

TEST(UdpSocket, DatagramsWaitForAReceiveRequest) {
    Recorder recorder;
    auto receiver = bound(recorder);
    Recorder ignored;
    auto sender = bound(ignored);
    const quint16 port = receiver->localPort();
    // All three are sent before any request is placed, so they have to be kept until asked for.
    for (const char* text : {"one", "two", "three"}) {
        ASSERT_TRUE(sender->sendData(text, QStringLiteral("127.0.0.1"), port, 0));
    }
    // A request that is ended takes exactly one datagram.
    receiver->receive(7);
    EXPECT_TRUE(test::waitUntil([&] { return recorder.received.size() == 1; }));
    // Gives "two" and "three" 200 ms to slip through under the ended request.
    test::waitUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(recorder.received, QList<QByteArray>({"one"}));
    // A request that the delegate keeps takes every following datagram.
    recorder.endRequest = false;
    receiver->receive(8);
    EXPECT_TRUE(test::waitUntil([&] { return recorder.received.size() == 3; }));
    EXPECT_EQ(recorder.received, QList<QByteArray>({"one", "two", "three"}));
    // "one" came under request 7, the other two under request 8, which stayed open.
    EXPECT_EQ(recorder.tags, QList<long>({7, 8, 8}));
}

TEST(UdpSocket, RefusesSendsItCannotMake) {
    auto unbound = UdpSocket::create();
    EXPECT_FALSE(unbound->sendData("x", QStringLiteral("127.0.0.1"), 9, 0));
    Recorder recorder;
    auto socket = bound(recorder);
    EXPECT_FALSE(socket->sendData(QByteArray(), QStringLiteral("127.0.0.1"), 9, 0));
    EXPECT_FALSE(socket->sendData(QByteArray(UdpSocket::kMaxDatagram + 1, 'x'), QStringLiteral("127.0.0.1"), 9, 0));
    // Neither an IPv6 address nor a host name will do: the target has to be an IPv4 address in
    // digits.
    EXPECT_FALSE(socket->sendData("x", QStringLiteral("::1"), 9, 0));
    EXPECT_FALSE(socket->sendData("x", QStringLiteral("host.example"), 9, 0));
    // The same socket and port as in the refusals above, so those were due to their arguments.
    // Success does not need a listener on the port.
    EXPECT_TRUE(socket->sendData("x", QStringLiteral("127.0.0.1"), 9, 0));
    socket->close();
    EXPECT_TRUE(socket->isClosed());
    EXPECT_FALSE(socket->sendData("x", QStringLiteral("127.0.0.1"), 9, 0));
    QString error;
    // Closing is final: the socket can neither send nor be bound again, and the refusal comes with
    // an error text.
    EXPECT_FALSE(socket->bindToPort(0, &error));
    EXPECT_FALSE(error.isEmpty());
}

// The reader's way: each datagram's callback places the next request and ends its own. Pairs
// sent back to back (a device's own broadcast and an answer) must all arrive.
TEST(UdpSocket, ARequestPlacedInEachCallbackTakesEveryLaterDatagram) {
    struct Chained : platform::UdpSocketDelegate {
        bool onUdpSocketDidReceiveData(UdpSocket& socket, const QByteArray&, long, const QString&, quint16) override {
            ++count;
            // The new request is placed while the old one is still being served. The `true` below
            // must end only the old one; if it took both, the count would stop at 1.
            socket.receive(0);
            return true;
        }
        int count = 0;
    } chained;
    Recorder ignored;
    auto receiver = bound(ignored);
    receiver->setDelegate(&chained);
    receiver->receive(0);
    auto sender = bound(ignored);
    for (int i = 1; i <= 200; ++i) {
        ASSERT_TRUE(sender->sendData("ping", QStringLiteral("127.0.0.1"), receiver->localPort(), 0));
        ASSERT_TRUE(sender->sendData("pong", QStringLiteral("127.0.0.1"), receiver->localPort(), 0));
        // Both datagrams of a round must arrive before the next is sent: after round 3 the count
        // is 6. A lost one stops the test in its own round.
        ASSERT_TRUE(test::waitUntil([&] { return chained.count == 2 * i; })) << "round " << i;
    }
}
