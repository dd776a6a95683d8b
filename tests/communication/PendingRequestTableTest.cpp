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
    // The entry stays, without the reply it handed out.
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

TEST_F(PendingRequestTableTest, ALateReplyIsStoredAfterTheWaitGaveNothing) {
    PendingRequestTable::setDeadline(200ms);
    table_.setPendingRequest(QStringLiteral("3"));
    EXPECT_EQ(table_.waitPendingResponseForMessage(QStringLiteral("3")), nullptr);
    const auto late = reply(QStringLiteral("3"));
    table_.addPendingResponse(late);
    EXPECT_EQ(table_.waitPendingResponseForMessage(QStringLiteral("3")), late);

    table_.unsetPendingRequest(QStringLiteral("3"));
    EXPECT_FALSE(table_.isPendingRequest(QStringLiteral("3")));
    table_.setPendingRequest(QStringLiteral("4"));
    table_.terminate();
    EXPECT_FALSE(table_.isPendingRequest(QStringLiteral("4")));
}

TEST(TCPTemporaryMessageTest, CountsEnvelopes) {
    TCPTemporaryMessage message;
    EXPECT_FALSE(message.addFragment("<NetworkMessage>"));
    EXPECT_FALSE(message.addFragment("<id>1</id>"));
    EXPECT_TRUE(message.addFragment("</NetworkMessage>"));
    EXPECT_EQ(message.msgData(), QByteArray("<NetworkMessage><id>1</id></NetworkMessage>"));
    EXPECT_EQ(message.dataReceived(), QStringLiteral("<NetworkMessage><id>1</id></NetworkMessage>"));
}
