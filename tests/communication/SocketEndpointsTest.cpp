// Senders and receivers over the real socket transport on loopback, with a fake naming service.
#include "communication/LengthFraming.h"
#include "communication/SocketManager.h"
#include "communication/TavReceiver.h"
#include "communication/TavSender.h"
#include "platform/runloop/Thread.h"
#include "tests/communication/EndpointFixture.h"
#include "tests/support/EventLoopWait.h"

using namespace tavmesh;
using namespace tavmesh::test;

namespace {

class SocketEndpointsTest : public EndpointTest {
protected:
    SocketEndpointsTest() : EndpointTest(false) {}

    // A receiver started on a thread of its own, which then serves its socket.
    std::shared_ptr<TavReceiver> receiverOnThread(const QString& address) {
        std::shared_ptr<TavReceiver> made;
        std::atomic<bool> done{false};
        owner_.runLoop()->post([&] {
            made = receiver(address, 1);
            done = true;
        });
        EXPECT_TRUE(waitUntil([&] { return done.load(); }));
        return made;
    }
    void SetUp() override {
        EndpointTest::SetUp();
        owner_.start();
    }

    platform::Thread owner_{QStringLiteral("test.receiver")};
};

} // namespace

TEST_F(SocketEndpointsTest, OneWayMessagesArriveInOrder) {
    const auto r = receiverOnThread(kBob);
    ASSERT_TRUE(r);
    const auto s = sender(kAlice, kBob, 1);
    ASSERT_TRUE(s);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(s->sendData(QByteArray::number(i)), i);
    }
    ASSERT_TRUE(waitUntil([&] { return receiverListener_->count() == 3; }));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(receiverListener_->deliveries[i].number, i + 1);
        EXPECT_EQ(receiverListener_->deliveries[i].from, kAlice);
        EXPECT_EQ(receiverListener_->deliveries[i].data, QByteArray::number(i + 1));
    }
}

TEST_F(SocketEndpointsTest, ASynchronousRequestIsAnsweredOnItsSocketAlsoFromTheSameThread) {
    // The receiver on this very thread: the request's wait serves its socket.
    const auto here = receiver(kBob, 1);
    ASSERT_TRUE(here);
    const auto s = sender(kAlice, kBob, 1);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->sendRequestResponseData("question"), QByteArray("answer"));
    ASSERT_EQ(receiverListener_->count(), 1);
    EXPECT_EQ(receiverListener_->deliveries[0].kind, QStringLiteral("request"));
    // No reply receiver: the reply came back on the socket.
    EXPECT_EQ(manager()->getTavReceiverFromSourceID(url(kAlice)), nullptr);

    const auto away = receiverOnThread(kCarol);
    ASSERT_TRUE(away);
    const auto toCarol = sender(kAlice, kCarol, 1);
    ASSERT_TRUE(toCarol);
    receiverListener_->reply = QByteArray("from afar");
    EXPECT_EQ(toCarol->sendRequestResponseData("question"), QByteArray("from afar"));
}

TEST_F(SocketEndpointsTest, AnAsynchronousReplyComesBackThroughTheReplyReceiver) {
    const auto r = receiverOnThread(kBob);
    ASSERT_TRUE(r);
    const auto s = sender(kAlice, kBob, 1);
    ASSERT_TRUE(s);
    const int number = s->sendRequestData("question");
    ASSERT_GT(number, 0);
    // The reply receiver on Alice's address registered its own socket's port.
    ASSERT_TRUE(naming_->registration(kAlice));
    EXPECT_GT(naming_->registration(kAlice)->port(), 0);
    ASSERT_TRUE(waitUntil([&] { return senderListener_->count() == 1; }));
    EXPECT_EQ(senderListener_->replies[0].number, number);
    EXPECT_EQ(senderListener_->replies[0].from, kBob);
    EXPECT_EQ(senderListener_->replies[0].data, QByteArray("answer"));
    EXPECT_EQ(s->stopSender(), CommStatus::kSuccess);
}

TEST_F(SocketEndpointsTest, ADestinationWhoseFirstAddressRefusesIsReachedOnTheNext) {
    const auto r = receiverOnThread(kBob);
    ASSERT_TRUE(r);
    const auto registered = naming_->registration(kBob);
    naming_->add(FakeNaming::record(kBob, {QStringLiteral("255.255.255.255"), QString(), QStringLiteral("127.0.0.1")},
                                    registered->port()));
    const auto s = sender(kAlice, kBob, 1);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->sendData("through"), 1);
    EXPECT_TRUE(waitUntil([&] { return receiverListener_->count() == 1; }));
}

TEST_F(SocketEndpointsTest, AnOversizedMessageCutsTheSenderOff) {
    const auto r = receiverOnThread(kBob);
    ASSERT_TRUE(r);
    const auto s = sender(kAlice, kBob, 1);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->sendData("before"), 1);
    ASSERT_TRUE(waitUntil([&] { return receiverListener_->count() == 1; }));
    // Writers do not check the limit: the frame goes out, and the receiving server closes the socket
    // once it has read the frame's length. Whether the system had taken the whole frame from the
    // writer by then is a race the writer cannot win every time (the frame is larger than what the
    // system takes at once when the reader is slow): the send answers its number when it had, -5
    // when the close came first. Either way nothing of it arrives and the sender is cut off.
    const int oversized = s->sendData(QByteArray(int(LengthFraming::kMaxFrameLength), 'x'));
    EXPECT_TRUE(oversized == 2 || oversized == CommStatus::kFailure) << oversized;
    EXPECT_TRUE(waitUntil([&] { return s->sendData("after") == CommStatus::kFailure; }));
    EXPECT_EQ(receiverListener_->count(), 1);
}
