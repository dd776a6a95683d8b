#include "server/http/BodyFrameReader.h"
#include "server/proxy/FanOutMessage.h"
#include "server/proxy/ProxyPoll.h"
#include "tests/server/ProxyServerFixture.h"
#include "tests/server/TwoUsers.h"

namespace tavmesh::test {
namespace {

using namespace std::chrono_literals;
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

// An address that names no person is the user's who first received at it or sent from it: another
// user can neither send as it (a reply or report would go to the wrong person) nor receive at it,
// while it is in use and for the claims' lifetime after; another session of the same user still
// takes it over.
TEST_F(ProxyServiceTest, AnAddressNamingNoPersonBelongsToTheFirstUserThatReceivesAtItOrSendsFromIt) {
    const QString kSource = QStringLiteral("tavurl://phone-a:*/chat/text/a");
    const QString kReceiver1 = QStringLiteral("tavurl://phone-b:*/chat/text/one");
    const QString kReceiver2 = QStringLiteral("tavurl://phone-c:*/chat/text/two");
    ASSERT_TRUE(TwoUsers::addCertificateUser(fixture_.config()));
    server::ProxyServiceOptions options;
    claimLimits_.lifetime = 300ms;
    options.sweepInterval = 50ms;
    startServer(options);
    const QString owner = TwoUsers::passwordLogin(url());
    const QString other = TwoUsers::certificateLogin(url());
    ASSERT_FALSE(owner.isEmpty());
    ASSERT_FALSE(other.isEmpty());
    const QString key = startReceiver(owner, kReceiver1);
    // The owner sends from an address nobody receives at, as a member's sender does.
    const QString fromOwner = openConnection(owner, kSource, {kReceiver1});
    ASSERT_GT(fromOwner.toInt(), 0);
    EXPECT_EQ(sendData(owner, fromOwner, endpointMessage(kSource, "1")), "0");
    // The other user may send to the owner from an address of its own.
    const QString toOwner = openConnection(other, kReceiver2, {kReceiver1});
    ASSERT_GT(toOwner.toInt(), 0);
    EXPECT_EQ(sendData(other, toOwner, endpointMessage(kReceiver2, "2")), "0");

    const QString foreign = QStringLiteral("refused: Source address belongs to another user");
    const QString inUse = QStringLiteral("refused: Address in use");
    struct Case {
        const char* what;
        QString session;
        QString address;
    };
    for (const Case& c : {Case{"another user's sending address", other, kSource},
                          Case{"another user's receiving address", other, kReceiver1},
                          Case{"an address the other user sends from", owner, kReceiver2}}) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(openConnection(c.session, c.address, {kReceiver1}), foreign);
        EXPECT_EQ(startReceiver(c.session, c.address, true, true), inUse);
    }

    // Unused, the sending address stays the owner's for the lifetime, then goes; the receiving
    // address stays the owner's while it is registered.
    EXPECT_EQ(answer("CloseConnection", {{"sessionID", owner}, {"proxyConnectionId", fromOwner}}), "0");
    EXPECT_EQ(openConnection(other, kSource, {kReceiver1}), foreign);
    ASSERT_TRUE(waitUntil([&] { return !service_->addresses().claims().holder(kSource); }));
    EXPECT_GT(openConnection(other, kSource, {kReceiver1}).toInt(), 0);
    EXPECT_EQ(service_->addresses().claims().holder(kReceiver1), QString::fromLatin1(ServerFixture::kLogin));
    EXPECT_EQ(openConnection(other, kReceiver1, {kReceiver2}), foreign);

    // Another session of the owner takes the receiver over, with what was held for it.
    const QString again = TwoUsers::passwordLogin(url());
    const QString newKey = startReceiver(again, kReceiver1, true, true);
    ASSERT_FALSE(newKey.startsWith("refused"));
    auto reader = poll(again, newKey);
    ASSERT_TRUE(reader->waitForFrames(2));
    const auto messages = reader->messages();
    EXPECT_EQ(messages.at(0)->msgID(), "1");
    EXPECT_EQ(messages.at(1)->msgID(), "2");
    EXPECT_EQ(messages.at(1)->senderId(), kReceiver2);
}

// A large message to many receivers that are not polling: the held copies share one encoding, so
// they hold about one body, not one each; the poll still gives each copy its own destination id.
// A request whose copies together would be too many bytes is refused before any is made.
TEST_F(ProxyServiceTest, TheHeldCopiesOfAFanOutShareOneBodyAndARequestsTotalIsBounded) {
    startServer();
    const QString bob = newSession();
    QStringList addresses;
    QString key;
    for (int i = 0; i < 150; ++i) {
        addresses << QStringLiteral("tavurl://phone-b:bob@example.org/chat/text/r%1").arg(i);
        key = startReceiver(bob, addresses.last());
        ASSERT_FALSE(key.startsWith("refused"));
    }
    const QString alice = newSession();
    const QString connection = openConnection(alice, kSource, addresses);
    ASSERT_GT(connection.toInt(), 0);
    const QByteArray payload(40000, 'p');
    const QString content = endpointMessage(kSource, "1", payload);
    ASSERT_EQ(sendData(alice, connection, content), "0");
    const qint64 body = content.size();
    EXPECT_GT(service_->receivers().queuedBytes(), body);
    EXPECT_LT(service_->receivers().queuedBytes(), 2 * body) << "about one body, not one for each of 150";

    // 150 copies of a message near the frame limit, each of which would go alone, are more than a
    // request may hand on.
    const QString huge = endpointMessage(kSource, "2", QByteArray(460000 * payload.size() / body, 'h'));
    ASSERT_LT(huge.size(), qsizetype(server::BodyFrameReader::kMaxFrameLength));
    ASSERT_GT(150 * qint64(huge.size()), server::ProxyService::kMaxFanOutBytes);
    const qint64 before = service_->receivers().queuedBytes();
    EXPECT_EQ(sendData(alice, connection, huge), "refused: Message too large");
    EXPECT_EQ(service_->receivers().queuedBytes(), before);

    auto reader = poll(bob, key);
    ASSERT_TRUE(reader->waitForFrames(150));
    QStringList destinations;
    for (const auto& message : reader->messages().mid(0, 150)) {
        ASSERT_TRUE(message);
        destinations << message->destinationId();
        EXPECT_EQ(message->msgID(), "1");
        EXPECT_EQ(message->getPayloadRawWithKey("contentMsgStr"), payload);
    }
    EXPECT_EQ(destinations, addresses);
    EXPECT_EQ(service_->receivers().queuedBytes(), 0);
}

TEST_F(ProxyServiceTest, ASendDataNoDestinationTookIsRefusedAsNotDelivered) {
    startServer();
    const QString alice = newSession();
    startReceiver(alice, kReceiver1);
    const QString nobody = QStringLiteral("tavurl://phone-z:zed@example.org/chat/text/z");
    const QString some = openConnection(alice, kSource, {nobody, kReceiver1});
    const QString none = openConnection(alice, kSource, {nobody});
    EXPECT_EQ(sendData(alice, some, endpointMessage(kSource, "1")), "0") << "one destination took it";
    EXPECT_EQ(sendData(alice, none, endpointMessage(kSource, "2")), "refused: Not delivered");
    EXPECT_EQ(service_->receivers().droppedMessages(), 2);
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

server::RelayTable::Limits relayLimits(int connections, int perSession, int destinations) {
    server::RelayTable::Limits limits;
    limits.maxConnections = connections;
    limits.maxPerSession = perSession;
    limits.maxDestinations = destinations;
    limits.idle = std::chrono::hours(1);
    return limits;
}

TEST(ProxyTablesTest, RelayConnectionsAreBoundedPerSessionAndInAll) {
    server::RelayTable table(relayLimits(3, 2, 2));
    const char* reason = nullptr;
    const QString first = table.open("s1", "u1", "a", {"d1"}, &reason);
    const QString second = table.open("s1", "u1", "a", {"d1", "d1"}, &reason);
    ASSERT_TRUE(table.use("s1", first));
    // The session's least recently used connection makes room for its new one.
    const QString third = table.open("s1", "u1", "a", {"d2"}, &reason);
    EXPECT_FALSE(table.use("s1", second));
    EXPECT_TRUE(table.use("s1", first));
    EXPECT_FALSE(third.isNull());
    EXPECT_FALSE(table.open("s2", "u2", "b", {"d1"}, &reason).isNull());
    EXPECT_TRUE(table.open("s3", "u3", "c", {"d1"}, &reason).isNull());
    EXPECT_STREQ(reason, server::RelayTable::kReasonTooManyConnections);
    EXPECT_STREQ(table.add("s1", first, {"d1", "d2", "d3"}), server::RelayTable::kReasonTooManyDestinations);
    EXPECT_EQ(table.add("s1", first, {"d1", "d2"}), nullptr);
    EXPECT_EQ(table.use("s1", first)->destinations, QStringList({"d1", "d2"}));
    EXPECT_TRUE(table.open("s1", "u1", "a", {"d1", "d2", "d3"}, &reason).isNull());
    EXPECT_STREQ(reason, server::RelayTable::kReasonTooManyDestinations);
}

TEST(ProxyTablesTest, DestinationBytesAreCountedPerUserAndInAll) {
    server::RelayTable::Limits limits = relayLimits(100, 100, 100);
    const qint64 one = server::RelayTable::destinationCost("d1");
    limits.maxDestinationBytesPerUser = 3 * one;
    limits.maxDestinationBytes = 5 * one;
    server::RelayTable table(limits);
    const char* reason = nullptr;
    const QString first = table.open("s1", "u1", "a", {"d1", "d2"}, &reason);
    ASSERT_FALSE(first.isNull());
    // Another session of the same user shares the user's bytes.
    EXPECT_TRUE(table.open("s2", "u1", "a", {"d3", "d4"}, &reason).isNull());
    EXPECT_STREQ(reason, server::RelayTable::kReasonDestinationBytes);
    EXPECT_STREQ(table.add("s1", first, {"d3", "d4"}), server::RelayTable::kReasonDestinationBytes);
    EXPECT_EQ(table.add("s1", first, {"d1", "d3"}), nullptr) << "a destination held already costs nothing";
    const QString other = table.open("s3", "u2", "b", {"d1", "d2"}, &reason);
    ASSERT_FALSE(other.isNull());
    EXPECT_TRUE(table.open("s4", "u3", "c", {"d1"}, &reason).isNull()) << "over the bytes of all users";
    EXPECT_EQ(table.destinationBytes(), 5 * one);
    EXPECT_TRUE(table.close("s1", first));
    EXPECT_EQ(table.destinationBytes(), 2 * one);
    EXPECT_FALSE(table.open("s4", "u3", "c", {"d1", "d2", "d3"}, &reason).isNull());
}

TEST(ProxyTablesTest, AFanOutCopyIsTheMessageEncodedForItsDestination) {
    const auto make = [] {
        auto message = std::make_shared<NetworkMessageXml>(QStringLiteral("7"), QStringLiteral("SendData"),
                                                           QStringLiteral("MsgTypeRequest"), QStringLiteral("s"));
        // Content that looks like a destination must stay as it is.
        message->addPayloadRaw("fanout-0 <destinationId>tavurl://a:b@c/d/e/f</destinationId> &amp;",
                               QStringLiteral("contentMsgStr"));
        return message;
    };
    const QStringList destinations = {QStringLiteral("tavurl://a:b@c/d/e/f"), QStringLiteral("tavurl://x:y@z/a/b/c?q=1&r=2"),
                                      QStringLiteral("tavurl://\u00e9t\u00e9:b@c/d/e/f"), QString()};
    // Numbered: each copy also takes a message id of its own, one that needs escaping too.
    const QStringList ids = {QStringLiteral("12"), QStringLiteral("1&2"), QString()};
    for (const bool numbered : {false, true}) {
        const server::FanOutMessage fanOut(make(), numbered);
        for (const QString& destination : destinations) {
            for (const QString& id : numbered ? ids : QStringList{QString()}) {
                SCOPED_TRACE((destination + " " + id).toStdString());
                const auto expected = make();
                expected->setDestinationId(destination);
                if (numbered) {
                    expected->setMsgID(id);
                }
                const QByteArray copy = fanOut.encodeFor(destination, id);
                EXPECT_EQ(copy, expected->encode());
                EXPECT_EQ(fanOut.sizeFor(destination, id), copy.size());
                EXPECT_GE(fanOut.maxSizeFor(destination, id), copy.size());
                // As a frame behind what a burst holds already, the destination's bytes given when
                // it is plain.
                QByteArray frames("held");
                fanOut.appendFrameTo(frames, destination, id);
                fanOut.appendFrameTo(frames, destination, id, server::FanOutMessage::plainBytes(destination));
                const QByteArray frame = server::BodyFrameReader::frame(copy);
                EXPECT_EQ(frames, "held" + frame + frame);
            }
        }
    }
}

TEST(ProxyTablesTest, AFullAddressQueueDropsItsOldestMessages) {
    server::AddressQueue queue(3, 10);
    EXPECT_EQ(queue.push(QByteArray("aaaa")), 0);
    EXPECT_EQ(queue.push(QByteArray("bbbb")), 0);
    EXPECT_EQ(queue.push(QByteArray("cccc")), 1) << "over the bytes";
    EXPECT_EQ(queue.push(QByteArray("d")), 0);
    EXPECT_EQ(queue.push(QByteArray("e")), 1) << "over the count";
    EXPECT_EQ(queue.bytes(), 6);
    EXPECT_EQ(queue.takeFirst().bytes(), "cccc");
    EXPECT_EQ(queue.takeFirst().bytes(), "d");
    EXPECT_EQ(queue.takeFirst().bytes(), "e");
    EXPECT_TRUE(queue.isEmpty());
}

} // namespace
} // namespace tavmesh::test
