// The receiver endpoint over fake transports and a fake naming service: start and registration,
// acceptance and delivery, replies, transport statuses and stops.
#include "communication/SocketManager.h"
#include "communication/TavReceiver.h"
#include "tests/communication/EndpointFixture.h"
#include "tests/support/Deadline.h"

#include <condition_variable>
#include <thread>

using namespace tavmesh;
using namespace tavmesh::test;
using namespace std::chrono_literals;

namespace {

// Drives a receiver through fake plug-ins: deliver and report play the incoming messages and
// statuses, while sent, syncResponses and terminated record what the receiver asked of them. The
// digits of a mode name the plug-ins to make, so 13 gives one of kind 1 and one of kind 3, and 33
// gives two of kind 3.
class TavReceiverTest : public EndpointTest {
protected:
    // Makes a request that expects an answer. The sync value decides whether the answer may go
    // back on the socket it came on, and the connection id 7 must reappear in the answer.
    std::shared_ptr<NetworkMessageXml> request(const QString& id, const QString& sync) {
        return endpointMessage(id, QStringLiteral("MsgTypeRequest"), QStringLiteral("SendRequestData"), kBob, "q?",
                               {{QStringLiteral("senderConnectionId"), QStringLiteral("7")},
                                {QStringLiteral("sync"), sync}});
    }
    // The index follows the order of creation: 0 is the first receiver's own plug-in, and later
    // ones can belong to reply senders. value() gives a null pointer for an index that does not
    // exist.
    std::shared_ptr<FakePlugin> proxyPlugin(int index = 0) { return transports_.made(3).value(index); }
};


} // namespace

TEST_F(TavReceiverTest, AStartedReceiverIsRegisteredWithNamingAndTheManager) {
    const auto r = receiver(kAlice, 3);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->isStarted());
    EXPECT_EQ(manager()->getTavReceiverFromSourceID(url(kAlice)), r);
    const auto registered = naming_->registration(kAlice);
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->ipAdresses(), QStringList{QStringLiteral("127.0.0.1")});
    // No plug-in of this mode listens on a port, so 0 is registered. Peers then have the proxy
    // address to go by.
    EXPECT_EQ(registered->port(), 0);
    EXPECT_EQ(registered->proxyAddress(), kProxy);
    EXPECT_EQ(r->connection()->commRole(), TavConnection::kRoleReceiving);
    EXPECT_EQ(r->startReceiver(), CommStatus::kSuccess); // already started
    // The second start returned success without making another plug-in.
    EXPECT_EQ(transports_.made(3).size(), 1);
}

TEST_F(TavReceiverTest, EveryPluginOfTheModeIsTriedAndOneStartedIsEnough) {
    transports_.configure = [](FakePlugin& p, int digit) {
        // In mode 13 the plug-in of digit 1 fails and that of digit 3 starts. The failed one was
        // made and tried but is not kept, so the connection ends up with one interface.
        p.startReceiverStatus = digit == 1 ? CommStatus::kFailure : CommStatus::kSuccess;
    };
    const auto r = receiver(kAlice, 13);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->connection()->getNumberOfPluginInterfaces(), 1);
    EXPECT_EQ(transports_.made(1).size(), 1);

    // With no plug-in started there is no receiver. Mode 0 and a missing address also give null.
    transports_.configure = [](FakePlugin& p, int) { p.startReceiverStatus = CommStatus::kFailure; };
    EXPECT_EQ(receiver(kBob, 13), nullptr);
    EXPECT_EQ(receiver(kCarol, 0), nullptr);
    EXPECT_EQ(manager()->createReceiverWithTAVURL(nullptr, mode(3), options_, receiverListener_), nullptr);
}

TEST_F(TavReceiverTest, ARefusedRegistrationTerminatesWhatStarted) {
    // Naming refuses after the plug-in has already started, so the start has to be undone: the
    // plug-in is terminated once and the manager does not keep the receiver.
    naming_->refuseRegistrations(true);
    EXPECT_EQ(receiver(kAlice, 3), nullptr);
    ASSERT_EQ(transports_.made(3).size(), 1);
    EXPECT_EQ(proxyPlugin()->terminated, 1);
    EXPECT_EQ(manager()->getTavReceiverFromSourceID(url(kAlice)), nullptr);
}

TEST_F(TavReceiverTest, OnlyAcceptedRequestsAndMessagesReachTheListener) {
    const auto r = receiver(kAlice, 3);
    ASSERT_TRUE(r);
    const auto plugin = proxyPlugin();
    plugin->deliver(endpointMessage(QStringLiteral("4"), QStringLiteral("MsgTypeRequest"), QStringLiteral("SendData"),
                                    kBob, "hello"));
    ASSERT_EQ(receiverListener_->count(), 1);
    EXPECT_EQ(receiverListener_->deliveries[0].kind, QStringLiteral("message"));
    // The listener gets the message id as a number, so the text "4" arrives as 4.
    EXPECT_EQ(receiverListener_->deliveries[0].number, 4);
    EXPECT_EQ(receiverListener_->deliveries[0].from, kBob);
    EXPECT_EQ(receiverListener_->deliveries[0].data, QByteArray("hello"));

    // Other types and operations, and messages without a message, are dropped.
    plugin->deliver(reply(QStringLiteral("5"), kBob, QStringLiteral("7"), "r"));
    plugin->deliver(endpointMessage(QStringLiteral("6"), QStringLiteral("MsgTypeRequest"), QStringLiteral("Other"), kBob,
                                    "o"));
    // Built from bytes alone, so it carries no decoded message. It goes straight to the receiver
    // because deliver takes a decoded one.
    r->receivedMessage(std::make_shared<MessageCallbackData>(QByteArray("undecoded")));
    EXPECT_EQ(receiverListener_->count(), 1);

    // The listener is still asked about the sender, as the last entry of asked shows, but after
    // its refusal nothing is delivered.
    receiverListener_->accept = false;
    plugin->deliver(endpointMessage(QStringLiteral("8"), QStringLiteral("MsgTypeRequest"), QStringLiteral("SendData"),
                                    kCarol, "refused"));
    EXPECT_EQ(receiverListener_->count(), 1);
    EXPECT_EQ(receiverListener_->asked.last(), kCarol);
}

TEST_F(TavReceiverTest, ASynchronousRequestOnASocketIsAnsweredOnThatSocket) {
    // The plug-in is set up as one that can answer on the connection a request came on, and its
    // synchronous replies succeed.
    transports_.configure = [](FakePlugin& p, int) {
        p.duplex = true;
        p.syncResponseStatus = CommStatus::kSuccess;
    };
    const auto r = receiver(kAlice, 1);
    ASSERT_TRUE(r);
    const auto plugin = transports_.made(1).first();
    // The tag 5 stands for the socket the request came on. It must come back unchanged with the
    // reply, or the answer would go to another socket.
    plugin->deliver(request(QStringLiteral("3"), QStringLiteral("true")), 5);
    ASSERT_EQ(plugin->syncResponses.size(), 1);
    EXPECT_EQ(plugin->syncResponses[0].second, 5);
    const auto answer = NetworkMessageXml::create(plugin->syncResponses[0].first);
    ASSERT_TRUE(answer);
    // The answer keeps the request's id and connection id so that the requester can match it,
    // while sender and destination change places.
    EXPECT_EQ(answer->msgID(), QStringLiteral("3"));
    EXPECT_EQ(answer->msgType(), QStringLiteral("MsgTypeResponse"));
    EXPECT_EQ(answer->msgOperation(), QStringLiteral("SendResponseData"));
    EXPECT_EQ(answer->senderId(), kAlice);
    EXPECT_EQ(answer->destinationId(), kBob);
    EXPECT_EQ(answer->getPayloadRawWithKey(QStringLiteral("contentMsgStr")), QByteArray("answer"));
    EXPECT_EQ(answer->getPayloadWithKey(QStringLiteral("senderConnectionId")), QStringLiteral("7"));
    EXPECT_EQ(transports_.made(1).size(), 1); // no reply sender
}

// A reply sender is kept for the requester's next reply (one relay connection per requester, not one
// per reply); one whose send fails is stopped and replaced, and the receiver's stop stops the kept one.
TEST_F(TavReceiverTest, OtherRepliesGoThroughAReplySenderKeptForTheNextReply) {
    // The reply is sent over a new connection to kBob, so naming must know him. The record has no
    // IP address and port 0, which leaves the proxy as the way to reach him.
    naming_->add(FakeNaming::record(kBob, {}, 0, kProxy));
    const auto r = receiver(kAlice, 3);
    ASSERT_TRUE(r);
    // An asynchronous request, even one that came on a socket.
    receiverListener_->reply = QByteArray();
    // The tag 2 says that it came on a socket, but sync is "false", so a reply sender is made:
    // plug-in 1, next to the receiver's own plug-in 0.
    proxyPlugin()->deliver(request(QStringLiteral("9"), QStringLiteral("false")), 2);
    ASSERT_EQ(transports_.made(3).size(), 2);
    const auto replySender = proxyPlugin(1);
    EXPECT_EQ(replySender->connection->commRole(), TavConnection::kRoleReceiving);
    EXPECT_EQ(replySender->connection->commFlow(), TavConnection::kFlowReplyOrStream);
    ASSERT_EQ(replySender->sent.size(), 1);
    const auto answer = NetworkMessageXml::create(replySender->sent[0]);
    EXPECT_EQ(answer->getPayloadRawWithKey(QStringLiteral("contentMsgStr")), QByteArray(""));
    EXPECT_EQ(replySender->terminated, 0);

    receiverListener_->reply = QByteArray("second");
    proxyPlugin()->deliver(request(QStringLiteral("10"), QStringLiteral("false")));
    // Still two plug-ins, so the second reply went through the sender kept from the first.
    EXPECT_EQ(transports_.made(3).size(), 2);
    ASSERT_EQ(replySender->sent.size(), 2);
    EXPECT_EQ(NetworkMessageXml::create(replySender->sent[1])->msgID(), QStringLiteral("10"));

    // The failed send must not lose the reply. The old sender is terminated, a third plug-in is
    // made, and reply 11 goes out through that one.
    replySender->sendStatus = CommStatus::kFailure;
    proxyPlugin()->deliver(request(QStringLiteral("11"), QStringLiteral("false")));
    EXPECT_EQ(replySender->terminated, 1);
    ASSERT_EQ(transports_.made(3).size(), 3);
    const auto replacement = proxyPlugin(2);
    ASSERT_EQ(replacement->sent.size(), 1);
    EXPECT_EQ(NetworkMessageXml::create(replacement->sent[0])->msgID(), QStringLiteral("11"));

    EXPECT_EQ(r->stopReceiver(), CommStatus::kSuccess);
    EXPECT_EQ(replacement->terminated, 1);
    EXPECT_EQ(proxyPlugin()->terminated, 1);

    // A listener without requests gives no reply at all.
    struct MessagesOnly : ReceiverListener {
        bool receiverAcceptConnectionfromTAVURL(const std::shared_ptr<TavReceiver>&, const QString&) override {
            return true;
        }
    };
    const auto quiet = std::make_shared<MessagesOnly>();
    const auto other = manager()->createReceiverWithTAVURL(url(kCarol), mode(3), options_, quiet);
    ASSERT_TRUE(other);
    transports_.made(3).last()->deliver(request(QStringLiteral("1"), QStringLiteral("false")));
    // The four are the first receiver's own plug-in, its two reply senders and this receiver's
    // own. A reply sender for the last request would have made five.
    EXPECT_EQ(transports_.made(3).size(), 4);
}

TEST_F(TavReceiverTest, ASocketReceiversPortIsRegistered) {
    // Puts the real socket transport in place of the fake one, so that a port is really opened and
    // can be compared with the registered one.
    PluginRegistry::install(CommunicationMode::kSocket,
                            PluginRegistry::Transport{QStringLiteral("socket"), [] { return SocketManager::create(); }, {}});
    const auto r = receiver(kAlice, 31);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->connection()->getNumberOfPluginInterfaces(), 2);
    // The socket plug-in comes first in the list although its digit is the last one in 31.
    const auto socket = std::dynamic_pointer_cast<SocketManager>(r->connection()->pluginInterfaces().first());
    ASSERT_TRUE(socket);
    EXPECT_GT(socket->socketPort(), 0);
    EXPECT_EQ(naming_->registration(kAlice)->port(), socket->socketPort());
}

TEST_F(TavReceiverTest, ALastFailingPluginStopsTheReceiverAndTellsTheListener) {
    const auto r = receiver(kAlice, 33);
    ASSERT_TRUE(r);
    // The other plug-in still works, so the receiver stays started and the listener is told
    // nothing.
    proxyPlugin(0)->report(CommStatus::kStreamEnded);
    EXPECT_TRUE(r->isStarted());
    EXPECT_TRUE(receiverListener_->statuses.isEmpty());

    // With the last plug-in gone the receiver stops by itself: the listener gets the status once,
    // and the manager and naming both drop the address.
    proxyPlugin(1)->report(CommStatus::kStreamEnded);
    EXPECT_FALSE(r->isStarted());
    EXPECT_EQ(receiverListener_->statuses, QList<int>{CommStatus::kStreamEnded});
    EXPECT_EQ(manager()->getTavReceiverFromSourceID(url(kAlice)), nullptr);
    EXPECT_TRUE(naming_->unregistered().contains(kAlice));

    // A late status of a stopped receiver is dropped.
    proxyPlugin(1)->report(CommStatus::kStreamEnded);
    EXPECT_EQ(receiverListener_->statuses.size(), 1);
}

TEST_F(TavReceiverTest, AnUncleanStopStaysRegisteredYetTheReceiverCanStartAgain) {
    const auto r = receiver(kAlice, 3);
    ASSERT_TRUE(r);
    // The plug-in's failure to end is passed on as the result of stopReceiver. The receiver counts
    // as stopped, yet it keeps its place in the manager and in naming.
    proxyPlugin()->terminateStatus = -11;
    EXPECT_EQ(r->stopReceiver(), -11);
    EXPECT_FALSE(r->isStarted());
    EXPECT_EQ(manager()->getTavReceiverFromSourceID(url(kAlice)), r);
    EXPECT_TRUE(naming_->registration(kAlice));
    // Another receiver of the address is refused, this one's own start is not.
    EXPECT_EQ(receiver(kAlice, 3), nullptr);
    EXPECT_EQ(r->startReceiver(), CommStatus::kSuccess);
    EXPECT_TRUE(r->isStarted());
    // This stop is clean, and so it does take the address out of the manager.
    EXPECT_EQ(r->stopReceiver(), CommStatus::kSuccess);
    EXPECT_EQ(manager()->getTavReceiverFromSourceID(url(kAlice)), nullptr);
}

// A start waiting for its server holds no lock that the registry's changes or a stop need; the stop
// asked meanwhile is done once the start ends.
TEST_F(TavReceiverTest, AStartWaitingForItsServerHoldsUpNeitherTheRegistryNorAStop) {
    const auto r = receiver(kAlice, 3);
    ASSERT_TRUE(r);
    // The first start and stop run without the blocking hook, which gives a stopped receiver whose
    // next start can be held up.
    ASSERT_EQ(r->stopReceiver(), CommStatus::kSuccess);
    std::mutex mutex;
    std::condition_variable changed;
    bool inStart = false;
    bool release = false;
    // Takes effect for plug-ins made from here on, so the next start runs into the hook.
    transports_.configure = [&](FakePlugin& p, int) {
        p.onStartReceiver = [&] {
            std::unique_lock lock(mutex);
            inStart = true;
            changed.notify_all();
            // The wait lets go of the mutex, so the main thread can take it to set release. The 10
            // s bound keeps a failed test from hanging.
            changed.wait_for(lock, 10s, [&] { return release; });
        };
    };
    int started = -1;
    // The start blocks, so it needs a thread of its own. started is a plain int because it is read
    // after the join, which orders the accesses.
    std::thread starter([&] { started = r->startReceiver(); });
    {
        std::unique_lock lock(mutex);
        // An EXPECT and not an ASSERT: returning early would destroy a thread that has not been
        // joined, which ends the whole program.
        EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return inStart; }));
    }
    // The limit of 5 s is shorter than the 10 s the start is held, so a call that waited for the
    // start would exceed it before the hook gave up.
    mustEndWithin(5s, [&] { manager()->removeTavReceiver(r); }, "a registry change during a start");
    int stopped = -1;
    // The stop must return while the start is still held. It is carried out afterwards, which the
    // isStarted check below confirms.
    mustEndWithin(5s, [&] { stopped = r->stopReceiver(); }, "a stop during a start");
    {
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
    starter.join();
    // The start itself reports success, even though the stop asked for meanwhile ends the receiver
    // right after it.
    EXPECT_EQ(started, CommStatus::kSuccess);
    EXPECT_EQ(stopped, CommStatus::kSuccess);
    EXPECT_FALSE(r->isStarted()) << "stopped once its start ended";
    EXPECT_EQ(manager()->getTavReceiverFromSourceID(url(kAlice)), nullptr);
    // release is still true, so the hook returns at once. The earlier stop does not carry over to
    // this start, and the receiver is back in the manager.
    EXPECT_EQ(r->startReceiver(), CommStatus::kSuccess);
    EXPECT_EQ(manager()->getTavReceiverFromSourceID(url(kAlice)), r);
}
