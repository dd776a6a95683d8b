#include "server/proxy/ProxyPoll.h"
#include "tests/server/ProxyServerFixture.h"

namespace tavmesh::test {
namespace {

using server::MessageValues;

class ProxyServiceTest : public ProxyServerFixture {};

TEST_F(ProxyServiceTest, RelaysEachMessageToEveryDestinationThroughTheirPolls) {
    startServer();
    const QString bob = newSession();
    const QString carol = newSession();
    const QString key = startReceiver(bob, kReceiver1);
    EXPECT_EQ(startReceiver(bob, kReceiver2), key) << "one key for every receiver of a session";
    const QString carolsAddress = QStringLiteral("tavurl://phone-c:carol@example.org/chat/text/c");
    const QString carolsKey = startReceiver(carol, carolsAddress);
    EXPECT_NE(carolsKey, key);
    auto bobsPoll = poll(bob, key);
    auto carolsPoll = poll(carol, carolsKey);
    ASSERT_TRUE(waitForOpenPolls(2));

    const QString alice = newSession();
    const QString connection = openConnection(alice, kSource, {kReceiver1, kReceiver2});
    EXPECT_GT(connection.toInt(), 0);
    EXPECT_EQ(sendData(alice, connection, endpointMessage(kSource, "1", "first")), "0");
    EXPECT_EQ(answer("AddReceiver", {{"sessionID", alice}, {"proxyConnectionId", connection}, {{}, carolsAddress}}),
              "0");
    EXPECT_EQ(sendData(alice, connection, endpointMessage(kSource, "2", "second")), "0");

    ASSERT_TRUE(bobsPoll->waitForFrames(4));
    ASSERT_TRUE(carolsPoll->waitForFrames(1));
    const auto bobs = bobsPoll->messages();
    const QStringList expected = {kReceiver1, kReceiver2, kReceiver1, kReceiver2};
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(bobs.at(i));
        EXPECT_EQ(bobs.at(i)->destinationId(), expected.at(i));
        EXPECT_EQ(bobs.at(i)->senderId(), kSource);
        EXPECT_EQ(bobs.at(i)->msgOperation(), "SendData");
        EXPECT_EQ(bobs.at(i)->getPayloadRawWithKey("contentMsgStr"), i < 2 ? "first" : "second");
    }
    const auto carols = carolsPoll->messages();
    ASSERT_TRUE(carols.at(0));
    EXPECT_EQ(carols.at(0)->destinationId(), carolsAddress);
    EXPECT_EQ(carols.at(0)->msgID(), "2");
    EXPECT_EQ(answer("CloseConnection", {{"sessionID", alice}, {"proxyConnectionId", connection}}), "0");
    EXPECT_EQ(service_->relays().size(), 0);
}

TEST_F(ProxyServiceTest, RefusalsNameTheirReason) {
    startServer();
    const QString alice = newSession();
    const QString mallory = newSession(QStringLiteral("mallory"));
    const QString bob = newSession();
    const QString bobsKey = startReceiver(bob, kReceiver1);
    const QString connection = openConnection(alice, kSource, {kReceiver1});
    const QString other = QStringLiteral("tavurl://phone-m:mallory@example.org/chat/text/m");
    const struct {
        const char* what;
        const char* operation;
        Params params;
        const char* reason;
    } cases[] = {
        {"unknown session", "OpenConnection", {{"sessionID", "nope"}, {"sourceID", kSource}, {{}, kReceiver1}},
         "Invalid session"},
        {"destination not an address", "OpenConnection",
         {{"sessionID", alice}, {"sourceID", kSource}, {{}, "not an address"}}, "Invalid address"},
        {"source not an address", "OpenConnection", {{"sessionID", alice}, {"sourceID", "x"}, {{}, kReceiver1}},
         "Invalid address"},
        {"the broker's sender", "OpenConnection",
         {{"sessionID", alice}, {"sourceID", kBrokerSender}, {{}, kReceiver1}}, "Reserved source address"},
        {"another session's connection", "SendData",
         {{"sessionID", mallory}, {"proxyConnectionId", connection}, {"contentMsgStr", endpointMessage(kSource, "1")}},
         "Unknown connection"},
        {"another sender", "SendData",
         {{"sessionID", alice}, {"proxyConnectionId", connection}, {"contentMsgStr", endpointMessage(other, "1")}},
         "Sender is not the connection's source"},
        {"the broker's sender", "SendData",
         {{"sessionID", alice},
          {"proxyConnectionId", connection},
          {"contentMsgStr", endpointMessage(kBrokerSender, "1")}},
         "Sender is not the connection's source"},
        {"content not a message", "SendData",
         {{"sessionID", alice}, {"proxyConnectionId", connection}, {"contentMsgStr", "<Net"}}, "Invalid message"},
        {"too large", "SendData",
         {{"sessionID", alice},
          {"proxyConnectionId", connection},
          {"contentMsgStr", endpointMessage(kSource, "1", QByteArray(380000, 'x'))}},
         "Message too large"},
        {"another session's connection", "AddReceiver",
         {{"sessionID", mallory}, {"proxyConnectionId", connection}, {{}, kReceiver2}}, "Unknown connection"},
        {"another session's connection", "CloseConnection", {{"sessionID", mallory}, {"proxyConnectionId", connection}},
         "Unknown connection"},
        {"session under sessionID", "StopReceiverMux",
         {{"sessionID", bob}, {"sourceID", kReceiver1}, {"proxyRecvKey", bobsKey}}, "Invalid session"},
        {"another session's key", "StopReceiverMux",
         {{"proxyConnectionId", mallory}, {"sourceID", kReceiver1}, {"proxyRecvKey", bobsKey}},
         "Invalid receiver key"},
        {"receiver not an address", "StartReceiverMux", {{"sessionID", alice}, {"sourceID", "x"}}, "Invalid address"},
        {"address of a live receiver, no new tunnel", "StartReceiverMux",
         {{"sessionID", mallory}, {"sourceID", kReceiver1}, {"isForceNewTunnel", "false"}}, "Address in use"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + ": " + c.what);
        EXPECT_EQ(answer(QString::fromLatin1(c.operation), c.params), QStringLiteral("refused: ") + c.reason);
    }
    EXPECT_EQ(service_->receivers().receiverCount(), 1) << "bob's receiver is still there";
    EXPECT_EQ(answer("SendData", {{"sessionID", alice}, {"proxyConnectionId", connection},
                                  {"contentMsgStr", endpointMessage(kSource, "1")}}),
              "0");
}

TEST_F(ProxyServiceTest, StopReceiverMuxReadsTheSessionUnderTheConnectionIdKey) {
    startServer();
    const QString bob = newSession();
    const QString key = startReceiver(bob, kReceiver1);
    auto open = poll(bob, key);
    ASSERT_TRUE(waitForOpenPolls(1));
    EXPECT_EQ(answer("StopReceiverMux", {{"proxyConnectionId", bob}, {"sourceID", kReceiver1}, {"proxyRecvKey", key}}),
              "0");
    EXPECT_EQ(service_->receivers().receiverCount(), 0);
    // The last receiver of the key gone, its poll ends asking for the next one.
    ASSERT_TRUE(open->waitForEnd());
    const auto frames = open->messages();
    ASSERT_EQ(frames.size(), 1);
    EXPECT_EQ(exceptionCode(*frames.at(0)), -1);
    // Stopping what is not there is no error.
    EXPECT_EQ(answer("StopReceiverMux", {{"proxyConnectionId", bob}, {"sourceID", kReceiver1}, {"proxyRecvKey", key}}),
              "0");
}

TEST_F(ProxyServiceTest, ANewTunnelTakesTheAddressOverWithItsHeldMessages) {
    startServer();
    const QString before = newSession();
    const QString after = newSession();
    startReceiver(before, kReceiver1);
    const QString alice = newSession();
    const QString connection = openConnection(alice, kSource, {kReceiver1});
    EXPECT_EQ(sendData(alice, connection, endpointMessage(kSource, "1")), "0");
    const QString key = startReceiver(after, kReceiver1);
    auto taken = poll(after, key);
    ASSERT_TRUE(taken->waitForFrames(1));
    EXPECT_EQ(taken->messages().at(0)->msgID(), "1");
    auto old = poll(before, service_->receivers().keyFor(before));
    ASSERT_TRUE(old->waitForEnd());
    EXPECT_EQ(exceptionCode(*old->messages().value(0)), server::ProxyPoll::kCodeSessionInvalid)
        << "a key left without receivers is not polled";
}

TEST_F(ProxyServiceTest, UnusedRelayConnectionsAndReceiversExpire) {
    server::ProxyServiceOptions options;
    options.relays.idle = std::chrono::milliseconds(200);
    options.receivers.receiverIdle = std::chrono::milliseconds(200);
    options.sweepInterval = std::chrono::milliseconds(50);
    startServer(options);
    const QString alice = newSession();
    const QString connection = openConnection(alice, kSource, {kReceiver1});
    startReceiver(alice, kReceiver1);
    EXPECT_TRUE(waitUntil([&] { return service_->relays().size() == 0 && service_->receivers().receiverCount() == 0; }));
    EXPECT_EQ(sendData(alice, connection, endpointMessage(kSource, "1")), "refused: Unknown connection");
}

TEST(ProxyTablesTest, RelayConnectionsAreBoundedPerSessionAndInAll) {
    server::RelayTable table({3, 2, 2, std::chrono::hours(1)});
    const char* reason = nullptr;
    const QString first = table.open("s1", "a", {"d1"}, &reason);
    const QString second = table.open("s1", "a", {"d1", "d1"}, &reason);
    ASSERT_TRUE(table.use("s1", first));
    // The session's least recently used connection makes room for its new one.
    const QString third = table.open("s1", "a", {"d2"}, &reason);
    EXPECT_FALSE(table.use("s1", second));
    EXPECT_TRUE(table.use("s1", first));
    EXPECT_FALSE(third.isNull());
    EXPECT_FALSE(table.open("s2", "b", {"d1"}, &reason).isNull());
    EXPECT_TRUE(table.open("s3", "c", {"d1"}, &reason).isNull());
    EXPECT_STREQ(reason, server::RelayTable::kReasonTooManyConnections);
    EXPECT_STREQ(table.add("s1", first, {"d1", "d2", "d3"}), server::RelayTable::kReasonTooManyDestinations);
    EXPECT_EQ(table.add("s1", first, {"d1", "d2"}), nullptr);
    EXPECT_EQ(table.use("s1", first)->destinations, QStringList({"d1", "d2"}));
    EXPECT_TRUE(table.open("s1", "a", {"d1", "d2", "d3"}, &reason).isNull());
    EXPECT_STREQ(reason, server::RelayTable::kReasonTooManyDestinations);
}

TEST(ProxyTablesTest, AFullAddressQueueDropsItsOldestMessages) {
    server::AddressQueue queue(3, 10);
    EXPECT_EQ(queue.push("aaaa"), 0);
    EXPECT_EQ(queue.push("bbbb"), 0);
    EXPECT_EQ(queue.push("cccc"), 1) << "over the bytes";
    EXPECT_EQ(queue.push("d"), 0);
    EXPECT_EQ(queue.push("e"), 1) << "over the count";
    EXPECT_EQ(queue.bytes(), 6);
    EXPECT_EQ(queue.takeFirst(), "cccc");
    EXPECT_EQ(queue.takeFirst(), "d");
    EXPECT_EQ(queue.takeFirst(), "e");
    EXPECT_TRUE(queue.isEmpty());
}

} // namespace
} // namespace tavmesh::test
