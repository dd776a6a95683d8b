#include "communication/PendingRequestTable.h"
#include "communication/TCPTemporaryMessage.h"
#include "core/NetworkMessageXml.h"
#include "platform/runloop/Thread.h"
#include "tests/support/QtPrinters.h"

#include <gtest/gtest.h>

using namespace tavmesh;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<NetworkMessage> reply(const QString& id) {
    return std::make_shared<NetworkMessageXml>(id, QStringLiteral("SendResponseData"),
                                               QStringLiteral("MsgTypeResponse"), QStringLiteral("tavurl://t:u/a/s/p"));
}

class PendingRequestTableTest : public ::testing::Test {
protected:
    void TearDown() override { PendingRequestTable::setDeadline(30s); }
    PendingRequestTable table_;
};

} // namespace

TEST_F(PendingRequestTableTest, AnswersAtOnceForUnmarkedAndAnsweredIds) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(table_.waitPendingResponseForMessage(QStringLiteral("1")), nullptr);
    EXPECT_FALSE(table_.isPendingRequest(QStringLiteral("1")));

    table_.setPendingRequest(QStringLiteral("2"));
    EXPECT_TRUE(table_.isPendingRequest(QStringLiteral("2")));
    const auto answer = reply(QStringLiteral("2"));
    table_.addPendingResponse(answer);
    EXPECT_TRUE(table_.isPendingRequest(QStringLiteral("2")));
    EXPECT_EQ(table_.waitPendingResponseForMessage(QStringLiteral("2")), answer);
    // The request ended: nothing is held for it, and its id still counts as a synchronous one's.
    EXPECT_EQ(table_.heldEntries(), 0);
    EXPECT_TRUE(table_.isPendingRequest(QStringLiteral("2")));
    EXPECT_EQ(table_.waitPendingResponseForMessage(QStringLiteral("2")), nullptr);
    EXPECT_EQ(answer.use_count(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(PendingRequestTableTest, AReplyFromAnotherThreadEndsTheWait) {
    table_.setPendingRequest(QStringLiteral("7"));
    platform::Thread replier(QStringLiteral("test.replier"));
    replier.start();
    const auto answer = reply(QStringLiteral("7"));
    replier.runLoop()->post([&] { table_.addPendingResponse(answer); });
    EXPECT_EQ(table_.waitPendingResponseForMessage(QStringLiteral("7")), answer);
}

// A request that timed out holds nothing, and its late reply is dropped rather than kept for the
// sender's life; the ids of ended requests are remembered only up to a bound.
TEST_F(PendingRequestTableTest, ALateReplyIsDroppedOnceTheWaitEnded) {
    PendingRequestTable::setDeadline(200ms);
    table_.setPendingRequest(QStringLiteral("3"));
    EXPECT_EQ(table_.waitPendingResponseForMessage(QStringLiteral("3")), nullptr);
    EXPECT_EQ(table_.heldEntries(), 0);
    const auto late = reply(QStringLiteral("3"));
    table_.addPendingResponse(late);
    EXPECT_EQ(late.use_count(), 1);
    EXPECT_EQ(table_.heldEntries(), 0);
    EXPECT_TRUE(table_.isPendingRequest(QStringLiteral("3"))) << "not taken for another reply";

    // The same id marked again is a new request that gets its reply.
    table_.setPendingRequest(QStringLiteral("3"));
    table_.addPendingResponse(late);
    EXPECT_EQ(table_.waitPendingResponseForMessage(QStringLiteral("3")), late);

    table_.setPendingRequest(QStringLiteral("4"));
    table_.unsetPendingRequest(QStringLiteral("4"));
    EXPECT_EQ(table_.heldEntries(), 0);
    for (int i = 0; i < PendingRequestTable::kMaxEndedRequests; ++i) {
        const QString id = QStringLiteral("n%1").arg(i);
        table_.setPendingRequest(id);
        table_.unsetPendingRequest(id);
    }
    EXPECT_FALSE(table_.isPendingRequest(QStringLiteral("3"))) << "the oldest ended id is forgotten";
    EXPECT_TRUE(table_.isPendingRequest(QStringLiteral("n0")));

    table_.setPendingRequest(QStringLiteral("5"));
    table_.terminate();
    EXPECT_FALSE(table_.isPendingRequest(QStringLiteral("5")));
    EXPECT_FALSE(table_.isPendingRequest(QStringLiteral("n0")));
}

TEST(TCPTemporaryMessageTest, CountsEnvelopes) {
    TCPTemporaryMessage message;
    EXPECT_FALSE(message.addFragment("<NetworkMessage>"));
    EXPECT_FALSE(message.addFragment("<id>1</id>"));
    EXPECT_TRUE(message.addFragment("</NetworkMessage>"));
    EXPECT_EQ(message.msgData(), QByteArray("<NetworkMessage><id>1</id></NetworkMessage>"));
    EXPECT_EQ(message.dataReceived(), QStringLiteral("<NetworkMessage><id>1</id></NetworkMessage>"));
}
