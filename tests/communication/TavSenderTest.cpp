// The sender endpoint over fake transports and a fake naming service: resolution and its retry,
// the choice of plug-in, the messages it builds, replies and stops.
#include "communication/PendingRequestTable.h"
#include "communication/TavReceiver.h"
#include "communication/TavSender.h"
#include "communication/TavSenderReceiver.h"
#include "platform/runloop/Thread.h"
#include "tests/communication/EndpointFixture.h"

using namespace tavmesh;
using namespace tavmesh::test;
using namespace std::chrono_literals;

namespace {

class TavSenderTest : public EndpointTest {
protected:
    void SetUp() override {
        EndpointTest::SetUp();
        // Makes the destination of nearly every test resolvable, with an address, a port and a
        // proxy. The name used for Carol gets no record here, and the tests of unopenable senders
        // and of added destinations rely on that.
        naming_->add(FakeNaming::record(kBob, {QStringLiteral("10.0.0.2")}, 4000, kProxy));
    }
    void TearDown() override {
        // The deadline is set through a static call and outlives the fixture, so a test that
        // shortens it would change how long later tests wait if it were not put back here.
        PendingRequestTable::setDeadline(30s);
        EndpointTest::TearDown();
    }
    // Parses the bytes a fake plug-in recorded, so that a test checks message fields instead of
    // raw text.
    static std::shared_ptr<NetworkMessage> decoded(const QByteArray& bytes) { return NetworkMessageXml::create(bytes); }
};

} // namespace

TEST_F(TavSenderTest, MessagesAreNumberedFromOneEvenWhenASendFails) {
    const auto s = sender(kAlice, kBob, 3);
    ASSERT_TRUE(s);
    const auto plugin = transports_.made(3).value(0);
    // The refused send returns the status instead of a number, yet it uses up number 1, which is
    // why the next send returns 2.
    plugin->sendStatus = CommStatus::kFailure;
    EXPECT_EQ(s->sendData("one"), CommStatus::kFailure);
    plugin->sendStatus = CommStatus::kSuccess;
    EXPECT_EQ(s->sendData("two"), 2);
    EXPECT_EQ(s->sendData(QByteArray()), 3);

    // The fake records a message even when it refuses it: "one" is at index 0, "two" at index 1
    // and the absent payload at index 2.
    const auto message = decoded(plugin->sent.value(1));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->msgID(), QStringLiteral("2"));
    EXPECT_EQ(message->msgType(), QStringLiteral("MsgTypeRequest"));
    EXPECT_EQ(message->msgOperation(), QStringLiteral("SendData"));
    EXPECT_EQ(message->senderId(), kAlice);
    EXPECT_EQ(message->getParameterCount(), 1);
    EXPECT_EQ(message->getPayloadRawWithKey(QStringLiteral("contentMsgStr")), QByteArray("two"));
    // An absent payload travels as empty bytes.
    EXPECT_EQ(decoded(plugin->sent.value(2))->getPayloadRawWithKey(QStringLiteral("contentMsgStr")), QByteArray(""));
}

TEST_F(TavSenderTest, TheFirstPluginOfTheModeThatStartsIsTheOnlyOne) {
    // Digit 3 of 13 is tried first and starts, so no plug-in for digit 1 is even made.
    ASSERT_TRUE(sender(kAlice, kBob, 13));
    EXPECT_EQ(transports_.made(3).size(), 1);
    EXPECT_TRUE(transports_.made(1).isEmpty());

    transports_.configure = [](FakePlugin& p, int digit) {
        if (digit == 1) {
            p.startSenderStatus = CommStatus::kFailure;
        }
    };
    // Digit 1 now refuses to start, so the sender must end up on digit 3. The refused plug-in must
    // not stay in the connection, hence exactly one interface. It is at index 1 of the made list
    // because the sender above already made the one at index 0.
    const auto s = sender(kAlice, kBob, 31);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->connection()->getNumberOfPluginInterfaces(), 1);
    EXPECT_EQ(s->connection()->pluginInterfaces().first(), transports_.made(3).value(1));
}

TEST_F(TavSenderTest, ARefusedStartResolvesAgainWithoutTheCacheOnANewRecord) {
    transports_.configure = [this](FakePlugin& p, int) {
        // The list of made plug-ins is still empty while the first one is being configured, so
        // only that one refuses and the second starts.
        p.startSenderStatus = transports_.made(3).isEmpty() ? CommStatus::kFailure : CommStatus::kSuccess;
    };
    const auto s = sender(kAlice, kBob, 3);
    ASSERT_TRUE(s);
    // Each entry tells whether that resolution was allowed to use the cache: the first was, the
    // retry was not.
    EXPECT_EQ(naming_->resolutions(), (QList<bool>{true, false}));
    const auto made = transports_.made(3);
    ASSERT_EQ(made.size(), 2);
    // The retry does not reuse the record of the failed start. It takes the next connection id,
    // and the sender must hold that second connection, since replies are matched by its id.
    EXPECT_EQ(made[1]->connection->connectionID(), made[0]->connection->connectionID() + 1);
    EXPECT_EQ(s->connection(), made[1]->connection);
}

TEST_F(TavSenderTest, AnEmptyFirstAnswerIsAskedAgainBeforeAnyPluginStarts) {
    // Scripts one empty answer; the resolution after it finds the record added in SetUp.
    naming_->script({{}});
    ASSERT_TRUE(sender(kAlice, kBob, 3));
    EXPECT_EQ(naming_->resolutions(), (QList<bool>{true, false}));
    // One plug-in, where the refused start above leaves two: the empty answer led straight to the
    // second resolution and was never handed to a plug-in.
    ASSERT_EQ(transports_.made(3).size(), 1);
    EXPECT_EQ(transports_.made(3).first()->senderStarts.first().first()->tavurlStr(), kBob);
}

TEST_F(TavSenderTest, SendersThatCannotOpenAreNotMade) {
    // A null destination, a null source and a null mode each give no sender, rather than one that
    // fails later.
    EXPECT_EQ(manager()->createSenderFrom(url(kAlice), QList<std::shared_ptr<TAVURL>>{nullptr}, mode(3), options_,
                                          senderListener_),
              nullptr);
    EXPECT_EQ(manager()->createSenderFrom(nullptr, url(kBob), mode(3), options_, senderListener_), nullptr);
    EXPECT_EQ(manager()->createSenderFrom(url(kAlice), url(kBob), nullptr, options_, senderListener_), nullptr);
    // Nobody resolves Carol: no plug-in takes an empty list.
    transports_.configure = [](FakePlugin& p, int) { p.startSenderStatus = CommStatus::kFailure; };
    EXPECT_EQ(sender(kAlice, kCarol, 31), nullptr);
    EXPECT_EQ(sender(kAlice, kBob, 0), nullptr);

    // The call returns the factory that was installed before, so this variable holds the one to
    // restore, not the one that yields nothing. The factory is shared by all endpoints and has to
    // be put back before the test ends.
    auto noNaming = EndpointServices::installNaming([] { return std::shared_ptr<NamingInterface>(); });
    EXPECT_EQ(sender(kAlice, kBob, 3), nullptr);
    EndpointServices::installNaming(noNaming);
}

TEST_F(TavSenderTest, ARequestMakesTheReplyReceiverFirstAndFailsWhenTheAddressHasAReceiver) {
    const auto s = sender(kAlice, kBob, 3);
    ASSERT_TRUE(s);
    const int number = s->sendRequestData("question");
    EXPECT_EQ(number, 1);
    // Sending a request also opens a receiver at the sender's own address, registered with the
    // naming service, because the reply arrives there and not on the sending plug-in.
    const auto replyReceiver = manager()->getTavReceiverFromSourceID(url(kAlice));
    ASSERT_TRUE(std::dynamic_pointer_cast<TavSenderReceiver>(replyReceiver));
    EXPECT_TRUE(naming_->registration(kAlice));
    const auto message = decoded(transports_.made(3).first()->sent.value(0));
    EXPECT_EQ(message->msgOperation(), QStringLiteral("SendRequestData"));
    // The connection id travels with the request so that the receiver of the replies can tell
    // which sender a reply belongs to.
    EXPECT_EQ(message->getPayloadWithKey(QStringLiteral("senderConnectionId")),
              QString::number(s->connection()->connectionID()));
    EXPECT_EQ(message->getPayloadWithKey(QStringLiteral("sync")), QStringLiteral("false"));

    // Carol's address already has an ordinary receiver, so no reply receiver can be made there.
    // The request must then fail before anything is sent. The sender is created after the
    // receiver, which makes its plug-in the last one in the list checked below.
    ASSERT_TRUE(receiver(kCarol, 3));
    const auto fromCarol = sender(kCarol, kBob, 3);
    ASSERT_TRUE(fromCarol);
    EXPECT_EQ(fromCarol->sendRequestData("question"), CommStatus::kFailure);
    EXPECT_TRUE(transports_.made(3).last()->sent.isEmpty());
    // The reply receiver holds its senders until they stop.
    s->stopSender();
}

TEST_F(TavSenderTest, RepliesGoToTheTableOrTheListener) {
    const auto s = sender(kAlice, kBob, 3);
    ASSERT_TRUE(s);
    const QString connectionId = QString::number(s->connection()->connectionID());
    // No request numbered 5 is waiting in the table, so the reply goes to the listener with its
    // number, origin and data.
    s->receivedMessage(std::make_shared<MessageCallbackData>(reply(QStringLiteral("5"), kBob, connectionId, "late")));
    ASSERT_EQ(senderListener_->count(), 1);
    EXPECT_EQ(senderListener_->replies[0].number, 5);
    EXPECT_EQ(senderListener_->replies[0].from, kBob);
    EXPECT_EQ(senderListener_->replies[0].data, QByteArray("late"));

    // Anything but a reply is ignored.
    s->receivedMessage(std::make_shared<MessageCallbackData>(
        endpointMessage(QStringLiteral("6"), QStringLiteral("MsgTypeRequest"), QStringLiteral("SendData"), kBob, "x")));
    s->receivedMessage(nullptr);
    s->receivedMessage(std::make_shared<MessageCallbackData>(QByteArray("bytes")));
    EXPECT_EQ(senderListener_->count(), 1);
}

TEST_F(TavSenderTest, ASynchronousRequestOnADuplexPluginReturnsItsReplyAtOnce) {
    transports_.configure = [](FakePlugin& p, int) {
        p.duplex = true;
        p.multicast = false;
        // A sender numbers its messages from 1, so the prepared reply carries the id of the first
        // request.
        p.syncReply = reply(QStringLiteral("1"), kBob, QStringLiteral("0"), "sure")->encode();
    };
    const auto s = sender(kAlice, kBob, 1);
    ASSERT_TRUE(s);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s->sendRequestResponseData("question"), QByteArray("sure"));
    // Five seconds is far below the 30-second deadline, so a reply that was waited for in the
    // table until then would show up here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    const auto plugin = transports_.made(1).first();
    // The request went out through the plug-in's own request-and-reply call and not as an ordinary
    // send.
    EXPECT_TRUE(plugin->sent.isEmpty());
    EXPECT_EQ(decoded(plugin->syncRequests.value(0))->getPayloadWithKey(QStringLiteral("sync")), QStringLiteral("true"));
    // No reply receiver was needed.
    EXPECT_EQ(manager()->getTavReceiverFromSourceID(url(kAlice)), nullptr);
}

TEST_F(TavSenderTest, ASynchronousRequestAcceptsOnlyAResponseFromItsDestination) {
    // Short, since the caller may have to wait out the deadline when the only answer is dropped.
    PendingRequestTable::setDeadline(300ms);
    const auto s = sender(kAlice, kBob, 3);
    ASSERT_TRUE(s);
    const QString connectionId = QString::number(s->connection()->connectionID());
    // Once a request is out, the relay delivers the scripted answer through the reply receiver's
    // plug-in while the caller waits.
    platform::Thread relay(QStringLiteral("test.relay"));
    relay.start();
    QString from;
    QString type;
    QByteArray payload;
    transports_.made(3).first()->onSend = [&](const QByteArray& sent) {
        const QString id = NetworkMessageXml::create(sent)->msgID();
        // The answer is posted to another thread because the sending thread is still inside the
        // send and starts waiting only afterwards. The inner lambda copies the id, origin, type
        // and payload, so the next question can change those variables without touching an answer
        // already posted.
        relay.runLoop()->post([=, this] {
            auto message = reply(id, from, connectionId, payload);
            message->setMsgType(type);
            transports_.made(3).last()->deliver(message);
        });
    };
    const auto ask = [&](const QString& f, const QString& t, const QByteArray& p) {
        from = f;
        type = t;
        payload = p;
        return s->sendRequestResponseData("question");
    };
    EXPECT_TRUE(ask(kCarol, QStringLiteral("MsgTypeResponse"), "forged").isNull());
    EXPECT_EQ(senderListener_->count(), 0); // dropped, not passed on

    // Long enough that a slow machine does not turn a real answer into a timeout, which would also
    // come back as null.
    PendingRequestTable::setDeadline(20s);
    // An empty answer is a success and must stay distinct from null, which stands for failure.
    const QByteArray empty = ask(kBob, QStringLiteral("MsgTypeResponse"), "");
    EXPECT_FALSE(empty.isNull());
    EXPECT_TRUE(empty.isEmpty());
    // An exception from the right destination ends the request with null, and its text reaches
    // neither the caller nor the listener.
    EXPECT_TRUE(ask(kBob, QStringLiteral("MsgTypeException"), "no").isNull());
    EXPECT_EQ(senderListener_->count(), 0);
    s->stopSender();
}

TEST_F(TavSenderTest, StopReleasesTheReplyReceiverAndGivesTheLowestStatus) {
    const auto s = sender(kAlice, kBob, 3);
    ASSERT_TRUE(s);
    ASSERT_GT(s->sendRequestData("question"), 0);
    // The first plug-in is the sender's own; the reply receiver's was made later, by the request.
    // Stopping covers both, and the failure of one must not be hidden by the result of the other.
    transports_.made(3).first()->terminateStatus = -11;
    EXPECT_EQ(s->stopSender(), -11);
    EXPECT_EQ(transports_.made(3).first()->terminated, 1);
    // The reply receiver had no other sender: it stopped and left.
    EXPECT_EQ(manager()->getTavReceiverFromSourceID(url(kAlice)), nullptr);
    EXPECT_TRUE(naming_->unregistered().contains(kAlice));
}

TEST_F(TavSenderTest, DestinationsAreAddedByTheKindOfPluginAndRetriedWithoutTheCache) {
    const auto s = sender(kAlice, kBob, 3);
    ASSERT_TRUE(s);
    const auto plugin = transports_.made(3).first();
    // Carol has no address and no port, only a proxy, and this kind of plug-in still accepts her
    // as a destination.
    naming_->add(FakeNaming::record(kCarol, {}, 0, kProxy));
    EXPECT_EQ(s->addDestination(url(kCarol), options_), CommStatus::kSuccess);
    ASSERT_EQ(plugin->additions.size(), 1);
    EXPECT_EQ(plugin->additions[0].first()->tavurlStr(), kCarol);

    plugin->addStatus = CommStatus::kFailure;
    // Earlier calls have already resolved names, so only the entries after this count belong to
    // the refused addition: one with the cache, then one without it.
    const int resolutionsBefore = int(naming_->resolutions().size());
    EXPECT_EQ(s->addDestinations({url(kCarol)}, options_), CommStatus::kFailure);
    EXPECT_EQ(naming_->resolutions().mid(resolutionsBefore), (QList<bool>{true, false}));
    // A null entry is reported as a bad argument, so a caller can tell it from a plug-in's
    // refusal.
    EXPECT_EQ(s->addDestinations({nullptr}, options_), CommStatus::kBadArgument);
}
