#include "server/http/BodyFrameReader.h"
#include "server/proxy/ProxyPoll.h"
#include "tests/server/RawClient.h"
#include "tests/server/ProxyServerFixture.h"

#include <thread>

namespace tavmesh::test {
namespace {

using server::MessageValues;
using server::PollPlan;
using std::chrono::milliseconds;

class ProxyPollTest : public ProxyServerFixture {
protected:
    static QByteArray frameOf(const QByteArray& body) { return server::BodyFrameReader::frame(body); }
    static PollPlan plan(PollPlan::End end, int code = -1, const QList<qsizetype>& offsets = {},
                         milliseconds pause = milliseconds(0), const QByteArray& leading = {}) {
        PollPlan plan;
        plan.end = end;
        plan.exceptionCode = code;
        plan.duration = milliseconds(1500);
        plan.splitOffsets = offsets;
        plan.pause = pause;
        plan.leadingBytes = leading;
        return plan;
    }
    // A receiver of bob's, and a relay connection of alice's to it.
    void setUpRelay(server::ProxyServiceOptions options = {}, bool keep = true) {
        startServer(options);
        bob = newSession();
        key = startReceiver(bob, kReceiver1, keep);
        alice = newSession();
        connection = openConnection(alice, kSource, {kReceiver1});
    }
    QString send(int id, const QByteArray& payload = "hello") {
        return sendData(alice, connection, endpointMessage(kSource, QString::number(id), payload));
    }
    static QStringList ids(const QList<std::shared_ptr<NetworkMessageXml>>& messages) {
        QStringList ids;
        for (const auto& message : messages) {
            ids << (!message ? QStringLiteral("?") : exceptionCode(*message) ? QStringLiteral("end %1").arg(*exceptionCode(*message)) : message->msgID());
        }
        return ids;
    }

    QString bob;
    QString key;
    QString alice;
    QString connection;
};

TEST_F(ProxyPollTest, HeldMessagesGoOutInOrderWithTheNextPollWhichEndsAskingForAnother) {
    server::ProxyServiceOptions options;
    options.receivers.pollDuration = milliseconds(500);
    setUpRelay(options);
    for (int id = 1; id <= 3; ++id) {
        EXPECT_EQ(send(id), "0");
    }
    // Closing the relay connection keeps what it relayed.
    EXPECT_EQ(answer("CloseConnection", {{"sessionID", alice}, {"proxyConnectionId", connection}}), "0");
    auto reader = poll(bob, key);
    ASSERT_TRUE(reader->waitForEnd());
    EXPECT_EQ(ids(reader->messages()), QStringList({"1", "2", "3", "end -1"}));
    const auto end = reader->messages().last();
    EXPECT_EQ(end->msgID(), "REQID_9");
    EXPECT_EQ(end->msgOperation(), "GetServiceMessageMux");
    EXPECT_TRUE(reader->rest().isEmpty());
}

TEST_F(ProxyPollTest, RefusedPollsGetTheSessionCodeInAFrame) {
    startServer();
    const QString bob = newSession();
    const QString carol = newSession();
    const QString bobsKey = startReceiver(bob, kReceiver1);
    const struct {
        const char* what;
        QString session;
        QString key;
    } cases[] = {
        {"unknown session", QStringLiteral("nope"), bobsKey},
        {"another session's key", carol, bobsKey},
        {"a key without receivers", carol, service_->receivers().keyFor(carol)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto reader = poll(c.session, c.key);
        ASSERT_TRUE(reader->waitForEnd());
        EXPECT_EQ(ids(reader->messages()), QStringList({"end -2"}));
    }
}

TEST_F(ProxyPollTest, ASecondPollOfAKeyEndsTheFirstAndTakesItsMessages) {
    setUpRelay();
    auto first = poll(bob, key);
    EXPECT_EQ(send(1), "0");
    ASSERT_TRUE(first->waitForFrames(1));
    auto second = poll(bob, key);
    ASSERT_TRUE(first->waitForEnd());
    EXPECT_EQ(ids(first->messages()), QStringList({"1", "end -1"}));
    EXPECT_EQ(send(2), "0");
    ASSERT_TRUE(second->waitForFrames(1));
    EXPECT_EQ(ids(second->messages()), QStringList({"2"}));
    EXPECT_EQ(service_->receivers().openPollCount(), 1);
}

TEST_F(ProxyPollTest, HeldMessagesAreBounded) {
    server::ProxyServiceOptions options;
    options.receivers.maxQueuedMessagesPerAddress = 3;
    setUpRelay(options);
    for (int id = 1; id <= 5; ++id) {
        EXPECT_EQ(send(id), "0");
    }
    auto reader = poll(bob, key);
    ASSERT_TRUE(reader->waitForFrames(3));
    EXPECT_EQ(ids(reader->messages()), QStringList({"3", "4", "5"})) << "the oldest went";
}

TEST_F(ProxyPollTest, AtTheCapOfAllHeldMessagesARelayIsRefused) {
    server::ProxyServiceOptions options;
    options.receivers.maxQueuedBytes = 4000;
    setUpRelay(options);
    EXPECT_EQ(send(1, QByteArray(2000, 'x')), "0");
    EXPECT_EQ(send(2, QByteArray(2000, 'x')), "refused: Proxy full");
    auto reader = poll(bob, key);
    ASSERT_TRUE(reader->waitForFrames(1));
    // With a poll open, messages go out without being held.
    EXPECT_EQ(send(3, QByteArray(2000, 'x')), "0");
    EXPECT_EQ(send(4, QByteArray(2000, 'x')), "0");
    ASSERT_TRUE(reader->waitForFrames(3));
    EXPECT_EQ(ids(reader->messages()), QStringList({"1", "3", "4"}));
    EXPECT_EQ(service_->receivers().queuedBytes(), 0);
}

TEST_F(ProxyPollTest, WithoutKeepMessagesNothingIsHeldLongAfterAPoll) {
    server::ProxyServiceOptions options;
    options.receivers.repollGrace = milliseconds(0);
    setUpRelay(options, false);
    EXPECT_EQ(send(1), "refused: Not delivered") << "the sender hears that nothing took it";
    EXPECT_EQ(service_->receivers().droppedMessages(), 1);
    auto reader = poll(bob, key);
    ASSERT_TRUE(waitForOpenPolls(1));
    EXPECT_EQ(send(2), "0");
    ASSERT_TRUE(reader->waitForFrames(1));
    EXPECT_EQ(ids(reader->messages()), QStringList({"2"}));
}

TEST_F(ProxyPollTest, PushedMessagesReachTheReceiversPoll) {
    setUpRelay();
    auto reader = poll(bob, key);
    auto push = std::make_shared<NetworkMessageXml>("7", "SendData", "MsgTypeRequest", kBrokerSender, kReceiver1);
    push->addPayloadRaw(QByteArray("event"), "contentMsgStr");
    EXPECT_TRUE(service_->queueMessage(kReceiver1, push));
    EXPECT_FALSE(service_->queueMessage("tavurl://x:y@example.org/a/b/c", push)) << "nobody receives there";
    ASSERT_TRUE(reader->waitForFrames(1));
    EXPECT_EQ(reader->messages().at(0)->senderId(), kBrokerSender);
}

TEST_F(ProxyPollTest, PlansEndPollsAsTestsChoose) {
    setUpRelay();
    const struct {
        const char* what;
        PollPlan plan;
        QStringList expected;
    } cases[] = {
        {"frames cut into pieces",
         plan(PollPlan::End::ExceptionFrame, -1, {1, 3, 6, 40}, milliseconds(20)),
         {"1", "2", "end -1"}},
        {"no exception frame", plan(PollPlan::End::WithoutExceptionFrame), {"1", "2"}},
        {"a chosen code", plan(PollPlan::End::ExceptionFrame, -7), {"1", "2", "end -7"}},
        {"a code that is not -1 or -2", plan(PollPlan::End::ExceptionFrame, 12),
         {"1", "2", "end 12"}},
        {"bytes before the frames",
         plan(PollPlan::End::ExceptionFrame, -1, {}, milliseconds(0), frameOf("<NetworkMessage>")),
         {"?", "1", "2", "end -1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both are held before the poll, so that none depends on how soon the poll's deadline comes.
        EXPECT_EQ(send(1), "0");
        EXPECT_EQ(send(2), "0");
        service_->addPollPlan(c.plan);
        auto reader = poll(bob, key);
        ASSERT_TRUE(reader->waitForEnd());
        EXPECT_EQ(ids(reader->messages()), c.expected);
        EXPECT_TRUE(reader->rest().isEmpty());
    }
}

TEST_F(ProxyPollTest, ASilentPollHoldsItsMessagesForTheNextOne) {
    setUpRelay();
    service_->addPollPlan(plan(PollPlan::End::Never));
    auto silent = poll(bob, key);
    ASSERT_TRUE(waitForOpenPolls(1));
    EXPECT_EQ(send(1), "0");
    silent->abort();
    ASSERT_TRUE(silent->waitForEnd());
    EXPECT_TRUE(silent->messages().isEmpty());
    auto next = poll(bob, key);
    ASSERT_TRUE(next->waitForFrames(1));
    EXPECT_EQ(ids(next->messages()), QStringList({"1"}));
}

TEST_F(ProxyPollTest, AnEndedPollItsClientDoesNotReadIsClosedAtTheWriteDeadline) {
    fixture_.config().writeTimeoutSeconds = 1;
    fixture_.config().idleTimeoutSeconds = 60;
    server::ProxyServiceOptions options;
    options.receivers.pollDuration = milliseconds(100);
    options.receivers.maxQueuedBytesPerAddress = 16 * 1024 * 1024;
    setUpRelay(options);
    // More than the sockets between them hold.
    for (int id = 1; id <= 10; ++id) {
        ASSERT_EQ(send(id, QByteArray(300000, 'x')), "0");
    }
    ASSERT_TRUE(waitUntil([&] { return server_->openConnections() == 0; }));
    RawClient client(server_->httpPort(), 4096);
    const QByteArray body = request("GetServiceMessageMux", {{"sessionID", bob}, {"proxyRecvKey", key}})->encode();
    ASSERT_TRUE(client.send(RawClient::postHead("/proxy", "Content-Length: " + QByteArray::number(body.size()) +
                                                              "\r\n") +
                            body));
    // The poll ends at once; what it could not write yet goes within the write deadline or not at all.
    EXPECT_TRUE(waitUntil([&] { return server_->openConnections() == 0; }));
}

// A poll that lasts several write deadlines while messages keep coming is not cut before its end.
TEST_F(ProxyPollTest, APollLongerThanTheWriteDeadlineCarriesEveryMessageToItsEnd) {
    fixture_.config().writeTimeoutSeconds = 1;
    server::ProxyServiceOptions options;
    options.receivers.pollDuration = milliseconds(5000);
    setUpRelay(options);
    auto reader = poll(bob, key);
    ASSERT_TRUE(waitForOpenPolls(1));
    QStringList sent;
    for (int id = 1; id <= 30; ++id) {
        ASSERT_EQ(send(id), "0");
        sent << QString::number(id);
        std::this_thread::sleep_for(milliseconds(100));
    }
    ASSERT_TRUE(reader->waitForEnd());
    sent << QStringLiteral("end -1");
    EXPECT_EQ(ids(reader->messages()), sent);
}

} // namespace
} // namespace tavmesh::test
