// The reply receiver shared by the senders of an address, over fake transports.
#include "communication/TavSender.h"
#include "communication/TavSenderReceiver.h"
#include "tests/communication/EndpointFixture.h"

using namespace tavmesh;
using namespace tavmesh::test;

namespace {

class ReplyCompanionsTest : public EndpointTest {
protected:
    void SetUp() override {
        EndpointTest::SetUp();
        naming_->add(FakeNaming::record(kBob, {}, 0, kProxy));
        naming_->add(FakeNaming::record(kCarol, {}, 0, kProxy));
    }
    std::shared_ptr<TavSenderReceiver> replyReceiverOf(const QString& address) {
        return std::dynamic_pointer_cast<TavSenderReceiver>(manager()->getTavReceiverFromSourceID(url(address)));
    }
    // The plug-in the reply receiver of Alice started last.
    std::shared_ptr<FakePlugin> replyPlugin() {
        std::shared_ptr<FakePlugin> found;
        for (const auto& plugin : transports_.made(3)) {
            if (plugin->connection && plugin->connection->commRole() == TavConnection::kRoleReceiving &&
                plugin->connection->sourceID()->description() == kAlice) {
                found = plugin;
            }
        }
        return found;
    }
};

} // namespace

TEST_F(ReplyCompanionsTest, SendersOfOneAddressShareOneReplyReceiverThatRoutesByConnection) {
    auto otherListener = std::make_shared<RecordingSenderListener>();
    const auto first = sender(kAlice, kBob, 3);
    const auto second = manager()->createSenderFrom(url(kAlice), url(kCarol), mode(3), options_, otherListener);
    ASSERT_TRUE(first && second);
    ASSERT_GT(first->sendRequestData("a"), 0);
    ASSERT_GT(second->sendRequestData("b"), 0);
    const auto shared = replyReceiverOf(kAlice);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->commRole(), TavReceiver::kRoleReplyReceiver);
    const QString firstId = QString::number(first->connection()->connectionID());
    const QString secondId = QString::number(second->connection()->connectionID());
    EXPECT_EQ(shared->addSenderReceiver(url(kAlice), firstId, mode(3), options_, first), CommStatus::kAlreadyThere);

    replyPlugin()->deliver(reply(QStringLiteral("1"), kBob, firstId, "for the first"));
    ASSERT_EQ(senderListener_->count(), 1);
    EXPECT_EQ(senderListener_->replies[0].data, QByteArray("for the first"));
    EXPECT_EQ(otherListener->count(), 0);

    // Anything but a reply, and a reply for nobody, is dropped without asking anyone.
    replyPlugin()->deliver(endpointMessage(QStringLiteral("2"), QStringLiteral("MsgTypeRequest"),
                                           QStringLiteral("SendData"), kBob, "x",
                                           {{QStringLiteral("senderConnectionId"), firstId}}));
    replyPlugin()->deliver(endpointMessage(QStringLiteral("3"), QStringLiteral("MsgTypeRequest"),
                                           QStringLiteral("SendRequestData"), kBob, "x",
                                           {{QStringLiteral("senderConnectionId"), secondId}}));
    replyPlugin()->deliver(reply(QStringLiteral("4"), kBob, QStringLiteral("999"), "nobody"));
    EXPECT_EQ(senderListener_->count(), 1);
    EXPECT_EQ(otherListener->count(), 0);

    EXPECT_EQ(first->stopSender(), CommStatus::kSuccess);
    EXPECT_TRUE(shared->isStarted());
    EXPECT_EQ(second->stopSender(), CommStatus::kSuccess);
    EXPECT_FALSE(shared->isStarted());
    EXPECT_EQ(replyReceiverOf(kAlice), nullptr);
    EXPECT_TRUE(naming_->unregistered().contains(kAlice));
    EXPECT_EQ(shared->stopReceiverForSender(QString()), CommStatus::kBadArgument);
}

TEST_F(ReplyCompanionsTest, AStoppedReplyReceiverIsStartedAgainBeforeTheNextRequest) {
    const auto s = sender(kAlice, kBob, 3);
    ASSERT_TRUE(s);
    ASSERT_GT(s->sendRequestData("a"), 0);
    const auto shared = replyReceiverOf(kAlice);
    ASSERT_TRUE(shared);
    replyPlugin()->report(CommStatus::kStreamEnded);
    EXPECT_FALSE(shared->isStarted());
    EXPECT_EQ(replyReceiverOf(kAlice), nullptr);

    ASSERT_GT(s->sendRequestData("b"), 0);
    EXPECT_TRUE(shared->isStarted());
    EXPECT_EQ(replyReceiverOf(kAlice), shared);
    replyPlugin()->deliver(reply(QStringLiteral("2"), kBob, QString::number(s->connection()->connectionID()), "ok"));
    EXPECT_EQ(senderListener_->count(), 1);
    s->stopSender();
}
