/*
 * Runs a BroadcastReader against real UDP traffic on a free port and checks what it passes to its
 * delegate. Incoming messages are sent by a LanPeer, and a Recorder set as delegate turns each
 * callback into a line of text that the tests compare in order. Outgoing messages go through
 * performSendMessage, whose result is checked both by return value and by the status callback. The
 * fixture swaps in made-up network interfaces, so the broadcast destinations are known.
 */
#include "discovery/BroadcastReader.h"

#include "discovery/NetInfoManager.h"
#include "platform/log/LogSink.h"
#include "tests/support/EventLoopWait.h"
#include "tests/support/FakeInterfaces.h"
#include "tests/support/LanPeer.h"
#include "tests/support/QtPrinters.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

using namespace tavmesh;
using tavmesh::test::LanPeer;

namespace {

// Records what the reader hands over, with the thread it came on.
class Recorder : public NetDiscoveryProtocol {
public:
    bool newDiscoveryMessage(const std::shared_ptr<NetworkMessage>& m) override { return add("discover", m); }
    bool newDiscoveryResponse(const std::shared_ptr<NetworkMessage>& m) override { return add("response", m); }
    bool newDiscoveryNotification(const std::shared_ptr<NetworkMessage>& m) override { return add("register", m); }
    void newSendStatusOKforMessage(const QString& id) override { status(QStringLiteral("ok:") + id); }
    void newSendStatusERRORforMessage(const QString& id) override { status(QStringLiteral("error:") + id); }

    // Returns a copy made under the lock, so a test can compare it while further callbacks append.
    QStringList calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    QStringList statuses() {
        std::lock_guard lock(mutex_);
        return statuses_;
    }
    // Sticky: one callback on another thread sets it for the rest of the test.
    bool offMainThread = false;

private:
    bool add(const char* kind, const std::shared_ptr<NetworkMessage>& m) {
        std::lock_guard lock(mutex_);
        offMainThread = offMainThread || QThread::currentThread() != qApp->thread();
        // A Register request from "peer" becomes "register Register from peer": first the callback
        // that was chosen, then the operation and sender the message carried.
        calls_.append(QStringLiteral("%1 %2 from %3").arg(QLatin1String(kind), m->msgOperation(), m->senderId()));
        return true;
    }
    void status(const QString& s) {
        std::lock_guard lock(mutex_);
        statuses_.append(s);
    }
    std::mutex mutex_;
    QStringList calls_;
    QStringList statuses_;
};

// The request id is the same for all messages, so the tests tell them apart by operation, type and
// sender.
NetworkMessageXml message(const char* operation, const char* type, const QString& sender) {
    return NetworkMessageXml(QStringLiteral("REQID_x_1"), QString::fromLatin1(operation), QString::fromLatin1(type),
                             sender);
}

class BroadcastReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The port has to be set before the reader starts, because the peers use the same number.
        BroadcastReader::setPort(port);
        reader = std::make_shared<BroadcastReader>(QStringLiteral("me"));
        reader->setDelegate(recorder);
        reader->start();
        // Whatever it sends goes after the socket is bound.
        ASSERT_TRUE(reader->performSendMessage(std::make_shared<BroadcastReaderMessage>("x", "warm-up", "127.0.0.1")));
    }
    void TearDown() override {
        // The reader stops before the shared NetInfoManager goes away. One test has already
        // terminated it by then, so a second call must be harmless.
        reader->terminate();
        NetInfoManager::terminateInstance();
    }

    const quint16 port = LanPeer::freePort();
    test::FakeInterfaces interfaces{{{"lo", "127.0.0.1", "255.0.0.0"}, {"test0", "127.0.0.2", "255.0.0.0"}}};
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<BroadcastReader> reader;
};

} // namespace

TEST_F(BroadcastReaderTest, HandsOverKnownKindsOnTheMainThread) {
    LanPeer peer(port, QStringLiteral("peer"));
    peer.send(message("Discover", kMsgTypeRequest, QStringLiteral("peer")));
    peer.send(message("Register", kMsgTypeRequest, QStringLiteral("peer")));
    peer.send(message("Anything", kMsgTypeResponse, QStringLiteral("peer")));
    // This one and the next two must be dropped: an exception type, an unknown request operation,
    // and a request bearing the reader's own id "me".
    peer.send(message("Discover", kMsgTypeException, QStringLiteral("peer")));
    peer.send(message("Delete", kMsgTypeRequest, QStringLiteral("peer")));
    peer.send(message("Discover", kMsgTypeRequest, QStringLiteral("me")));
    // Sent last as a marker: once it is recorded, the dropped messages before it have had their
    // turn too.
    peer.send(message("Register", kMsgTypeRequest, QStringLiteral("peer-last")));
    ASSERT_TRUE(test::waitUntil([&] { return recorder->calls().size() == 4; }));
    // The Discover request was sent as "peer" but arrives with the sender's address as its id; the
    // other kinds keep the id they were sent with.
    EXPECT_EQ(recorder->calls(), QStringList({"discover Discover from 127.0.0.1", "register Register from peer",
                                              "response Anything from peer", "register Register from peer-last"}));
    EXPECT_FALSE(recorder->offMainThread);
}

TEST_F(BroadcastReaderTest, SendsToEveryBroadcastAddressAndReportsTheStatus) {
    LanPeer peer(port, QStringLiteral("peer"));
    const auto outgoing = message("Register", kMsgTypeRequest, QStringLiteral("me"));
    const QString text = QString::fromUtf8(outgoing.encode());
    // With no third argument the message goes to the interfaces' broadcast addresses; a third
    // argument names a single destination.
    EXPECT_TRUE(reader->performSendMessage(std::make_shared<BroadcastReaderMessage>(text, "m1")));
    EXPECT_TRUE(peer.waitFor(QStringLiteral("Register"), QString::fromLatin1(kMsgTypeRequest)));

    // Without any interface but the loopback nothing is sent, and that is a success.
    interfaces.set({{"lo", "127.0.0.1", "255.0.0.0"}});
    EXPECT_TRUE(reader->performSendMessage(std::make_shared<BroadcastReaderMessage>(text, "m2")));
    // A destination the socket refuses.
    TavLogger::getLogFor(QStringLiteral("BroadcastReader"))->setCurrentLevel(TavLogger::kLevelError);
    platform::LogCapture capture;
    // The return value is true even though the send fails; only the status callback tells the two
    // apart. Statuses are compared without waiting, so they must be reported before
    // performSendMessage returns.
    EXPECT_TRUE(reader->performSendMessage(std::make_shared<BroadcastReaderMessage>(text, "m3", "not-an-address")));
    EXPECT_EQ(recorder->statuses(), QStringList({"ok:warm-up", "ok:m1", "ok:m2", "error:m3"}));
    EXPECT_TRUE(capture.contains(
        QStringLiteral("ERROR -[BroadcastReader sendMessage:] sendMessage : could not send broadcast packet on socket")));
}

TEST_F(BroadcastReaderTest, ATerminatedReaderSendsNothingAndAnswersAtOnce) {
    reader->terminate();
    EXPECT_FALSE(reader->isRunning());
    // After termination the call returns false and no status for "late" is reported, neither ok
    // nor error.
    EXPECT_FALSE(reader->performSendMessage(std::make_shared<BroadcastReaderMessage>("x", "late", "127.0.0.1")));
    EXPECT_EQ(recorder->statuses(), QStringList({"ok:warm-up"}));
}
