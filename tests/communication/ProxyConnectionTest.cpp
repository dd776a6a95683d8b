#include "communication/CommStatus.h"
#include "core/TavLogger.h"
#include "platform/log/LogSink.h"
#include "server/http/BodyFrameReader.h"
#include "tests/communication/ProxyClientFixture.h"

#include <QtEndian>
#include <algorithm>

namespace tavmesh::test {
namespace {

using server::PollPlan;
using std::chrono::milliseconds;

class ProxyConnectionTest : public ProxyClientFixture {};

PollPlan planOf(PollPlan::End end, int code = -1) {
    PollPlan plan;
    plan.end = end;
    plan.exceptionCode = code;
    plan.duration = milliseconds(200);
    return plan;
}

TEST_F(ProxyConnectionTest, OnePollCarriesEveryReceiverAndDeliversOnTheDeliveryQueue) {
    platform::LogCapture capture;
    TavLogger::setDefaultLevel(QStringLiteral("WARN"));
    startServer();
    auto first = receive(kReceiver1);
    auto second = receive(kReceiver2);
    ASSERT_TRUE(waitForOpenPolls(1));
    // A receiver registered while the poll runs rides on it.
    const QString third = QStringLiteral("tavurl://phone-b:bob@example.org/chat/text/three");
    auto late = receive(third);
    relay({kReceiver1, kReceiver2, third}, "1");
    // The proxy sends it on this poll, but no receiver here has that address to the letter.
    const QString otherCase = QStringLiteral("tavurl://phone-b:bob@example.org/chat/text/ONE");
    startReceiver(session(), otherCase);
    relay({otherCase}, "2");
    ASSERT_TRUE(waitUntil([&] { return first->ids().size() == 1 && second->ids().size() == 1 && late->ids().size() == 1; }));
    relay({kReceiver1}, "3");
    ASSERT_TRUE(waitUntil([&] { return first->ids().size() == 2; }));
    EXPECT_EQ(first->ids(), QStringList({"1", "3"})) << "the other case's message went nowhere";
    // ... but not unnoticed.
    EXPECT_EQ(ProxyConnection::instance(url())->droppedForUnregistered(), 1u);
    EXPECT_TRUE(capture.contains("Dropped 1 polled message(s) for an address not registered here, the latest for " +
                                 otherCase));
    EXPECT_EQ(service_->receivers().openPollCount(), 1);
    EXPECT_EQ(first->threads().value(0), "proxy deliveries");
    EXPECT_TRUE(first->statuses().isEmpty());
    EXPECT_EQ(ProxyConnection::instance(url()), ProxyConnection::instance(url()));
}

TEST_F(ProxyConnectionTest, ARegistrationWithAnotherKeyIsRefusedAndTheOthersStay) {
    startServer();
    auto first = receive(kReceiver1);
    auto other = std::make_shared<RecordingCallback>();
    EXPECT_FALSE(ProxyConnection::instance(url())->addReceiverCallbackTo(kReceiver2, other, "another key"));
    EXPECT_EQ(ProxyConnection::instance(url())->receiverCount(), 1);
    relay({kReceiver1}, "1");
    ASSERT_TRUE(waitUntil([&] { return first->ids() == QStringList({"1"}); }));
}

TEST_F(ProxyConnectionTest, PollsFollowOneAnotherWithTheSameConnectionUntilNoReceiverIsLeft) {
    server::ProxyServiceOptions options;
    options.receivers.pollDuration = milliseconds(150);
    startServer(options);
    auto first = receive(kReceiver1);
    // Each poll ends with "poll again" and the next follows, on the same registrations.
    ASSERT_TRUE(waitUntil([&] { return service_->receivers().pollsTaken() >= 3; }));
    relay({kReceiver1}, "1");
    ASSERT_TRUE(waitUntil([&] { return first->ids() == QStringList({"1"}); }));
    EXPECT_TRUE(first->statuses().isEmpty());
    const auto connection = ProxyConnection::instance(url());
    connection->removeReceiver(kReceiver1);
    EXPECT_TRUE(connection->proxyRecvKey().isEmpty()) << "the key goes with the last registration";
    // The poll ends quietly at the end of its reply.
    ASSERT_TRUE(waitUntil([&] { return !connection->isPolling(); }));
    EXPECT_TRUE(first->statuses().isEmpty());
}

TEST_F(ProxyConnectionTest, EachEndOfAPollReportsItsStatusToEveryReceiverOnTheMainThread) {
    QByteArray tooLong(5, 'x');
    qToBigEndian<quint32>(500001, tooLong.data());
    PollPlan overLong = planOf(PollPlan::End::ExceptionFrame);
    overLong.leadingBytes = tooLong;
    const struct {
        const char* what;
        PollPlan plan;
        int status;
    } cases[] = {
        {"session lost", planOf(PollPlan::End::ExceptionFrame, -2), CommStatus::kPollSessionLost},
        {"another code", planOf(PollPlan::End::ExceptionFrame, 12), CommStatus::kPollException},
        {"a frame too long", overLong, CommStatus::kPollFrameTooLong},
        {"no exception frame", planOf(PollPlan::End::WithoutExceptionFrame), CommStatus::kStreamEnded},
    };
    server::ProxyServiceOptions options;
    options.receivers.pollDuration = milliseconds(300);
    startServer(options);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto first = receive(kReceiver1);
        auto second = receive(kReceiver2);
        // The next poll ends as the case says, with both receivers on it.
        service_->addPollPlan(c.plan);
        ASSERT_TRUE(waitUntil([&] { return !first->statuses().isEmpty() && !second->statuses().isEmpty(); }));
        EXPECT_EQ(first->statuses(), QList<int>({c.status}));
        EXPECT_EQ(second->statuses(), QList<int>({c.status}));
        EXPECT_TRUE(first->statusesOnMainThread());
        const auto connection = ProxyConnection::instance(url());
        EXPECT_EQ(connection->receiverCount(), 0) << "a reported status drops every registration";
        EXPECT_TRUE(connection->proxyRecvKey().isEmpty());
    }
}

TEST_F(ProxyConnectionTest, APollSilentPastItsDeadlineFailsAndARegistrationAfterwardsRecovers) {
    ProxyConnection::setPollIdleTimeout(milliseconds(500));
    startServer();
    service_->addPollPlan(planOf(PollPlan::End::Never));
    auto first = receive(kReceiver1);
    ASSERT_TRUE(waitUntil([&] { return !first->statuses().isEmpty(); }));
    EXPECT_EQ(first->statuses(), QList<int>({CommStatus::kStreamEnded}));
    // What came meanwhile is held for the receiver, and its restart gets it.
    relay({kReceiver1}, "1");
    auto again = receive(kReceiver1);
    ASSERT_TRUE(waitUntil([&] { return again->ids() == QStringList({"1"}); }));
}

// A connection that the path dropped without an end or a reset: the poll hears nothing more. Once
// the proxy's polls were answered, it fails after about as long as they lasted, not after the idle
// timeout.
TEST_F(ProxyConnectionTest, APollSilentForLongerThanTheProxyHoldsItsPollsFailsLongBeforeItsIdleTimeout) {
    server::ProxyServiceOptions options;
    options.receivers.pollDuration = milliseconds(200);
    startServer(options);
    auto first = receive(kReceiver1);
    ASSERT_TRUE(waitUntil([&] { return service_->receivers().pollsTaken() >= 3; }));
    service_->addPollPlan(planOf(PollPlan::End::Never));
    // The idle timeout stays 60 s; the poll's own deadline is the proxy's 0.2 s and 3 s more.
    ASSERT_TRUE(waitUntil([&] { return !first->statuses().isEmpty(); }, milliseconds(20000)));
    EXPECT_EQ(first->statuses(), QList<int>({CommStatus::kStreamEnded}));
    relay({kReceiver1}, "1");
    auto again = receive(kReceiver1);
    ASSERT_TRUE(waitUntil([&] { return again->ids() == QStringList({"1"}); }));
}

// Its polls' length is learned anew after an end: a proxy restarted with longer polls is not taken
// for lost.
TEST_F(ProxyConnectionTest, APollOfARestartedProxyThatHoldsItsPollsLongerIsNotTakenForLost) {
    server::ProxyServiceOptions shortPolls;
    shortPolls.receivers.pollDuration = milliseconds(200);
    startServer(shortPolls);
    const quint16 port = server_->httpPort();
    auto first = receive(kReceiver1);
    ASSERT_TRUE(waitUntil([&] { return service_->receivers().pollsTaken() >= 3; }));
    stopServer();
    ASSERT_TRUE(waitUntil([&] { return !first->statuses().isEmpty(); }));
    server::ProxyServiceOptions longPolls;
    longPolls.receivers.pollDuration = milliseconds(4000);
    startServer(longPolls, port);
    auto again = receive(kReceiver1);
    // Two long polls answered, and a third under way: silent for longer than the short ones allowed.
    ASSERT_TRUE(waitUntil([&] { return service_->receivers().pollsTaken() >= 3; }, milliseconds(20000)));
    EXPECT_TRUE(again->statuses().isEmpty());
    relay({kReceiver1}, "1");
    ASSERT_TRUE(waitUntil([&] { return again->ids() == QStringList({"1"}); }));
}

TEST_F(ProxyConnectionTest, FramesCutIntoPiecesArriveWhole) {
    startServer();
    PollPlan plan = planOf(PollPlan::End::ExceptionFrame);
    plan.duration = milliseconds(2000);
    plan.splitOffsets = {1, 2, 5, 50, 300};
    plan.pause = milliseconds(10);
    service_->addPollPlan(plan);
    auto first = receive(kReceiver1);
    relay({kReceiver1}, "1");
    relay({kReceiver1}, "2");
    ASSERT_TRUE(waitUntil([&] { return first->ids().size() == 2; }));
    QStringList ids = first->ids();
    ids.sort();
    EXPECT_EQ(ids, QStringList({"1", "2"}));
}

// A message to many receivers comes in large pieces, delivered in parts on several threads: each
// receiver still gets each message once.
TEST_F(ProxyConnectionTest, APieceForManyReceiversReachesEachOfThemOnce) {
    startServer();
    constexpr int kReceivers = 3 * int(ProxyConnection::kDeliveriesPerPart);
    QStringList addresses;
    QList<std::shared_ptr<RecordingCallback>> callbacks;
    for (int r = 0; r < kReceivers; ++r) {
        addresses << QStringLiteral("tavurl://phone-b:bob@example.org/chat/many/r%1").arg(r);
        callbacks << receive(addresses.back());
    }
    ASSERT_TRUE(waitForOpenPolls(1));
    const auto all = [&](int count) {
        return std::all_of(callbacks.begin(), callbacks.end(), [&](const auto& c) { return c->ids().size() >= count; });
    };
    relay(addresses, "1");
    ASSERT_TRUE(waitUntil([&] { return all(1); }));
    relay(addresses, "2");
    ASSERT_TRUE(waitUntil([&] { return all(2); }));
    for (const auto& callback : callbacks) {
        EXPECT_EQ(callback->ids(), QStringList({"1", "2"}));
    }
}

TEST_F(ProxyConnectionTest, TheServerRestartingUnderALivePollEndsItAndANewKeyIsTaken) {
    startServer();
    const quint16 port = server_->httpPort();
    auto first = receive(kReceiver1);
    ASSERT_TRUE(waitForOpenPolls(1));
    const QString before = ProxyConnection::instance(url())->proxyRecvKey();
    stopServer();
    ASSERT_TRUE(waitUntil([&] { return !first->statuses().isEmpty(); }));
    EXPECT_EQ(first->statuses(), QList<int>({CommStatus::kStreamEnded}));
    startServer({}, port);
    auto again = receive(kReceiver1);
    EXPECT_NE(ProxyConnection::instance(url())->proxyRecvKey(), before);
    relay({kReceiver1}, "1");
    ASSERT_TRUE(waitUntil([&] { return again->ids() == QStringList({"1"}); }));
}

TEST_F(ProxyConnectionTest, ANewKeyWhileTheOldKeysPollIsOutstandingReplacesThatPoll) {
    startServer();
    auto first = receive(kReceiver1);
    ASSERT_TRUE(waitForOpenPolls(1));
    const auto connection = ProxyConnection::instance(url());
    connection->removeReceiver(kReceiver1);
    {
        std::lock_guard lock(sessionMutex_);
        session_ = newSessionForClient();
    }
    auto second = receive(kReceiver2);
    relay({kReceiver2}, "1");
    ASSERT_TRUE(waitUntil([&] { return second->ids() == QStringList({"1"}); }));
    EXPECT_TRUE(first->statuses().isEmpty());
}

TEST_F(ProxyConnectionTest, AfterTerminateInstanceANewConnectionIsMade) {
    startServer();
    const auto before = ProxyConnection::instance(url());
    ProxyConnection::terminateInstance();
    EXPECT_NE(ProxyConnection::instance(url()), before);
    EXPECT_EQ(ProxyConnection::instance(QString()), nullptr);
}

} // namespace
} // namespace tavmesh::test
