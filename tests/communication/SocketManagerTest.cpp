// The socket plug-in on loopback: roles, destinations, synchronous requests and stops.
#include "communication/CommStatus.h"
#include "communication/SocketManager.h"
#include "communication/TavConnection.h"
#include "core/NetworkMessageXml.h"
#include "tests/support/EventLoopWait.h"
#include "tests/support/FakeNaming.h"
#include "tests/support/QtPrinters.h"

#include <gtest/gtest.h>
#include <mutex>

using namespace tavmesh;
using test::FakeNaming;
using test::waitUntil;

namespace {

const QString kOwn = QStringLiteral("tavurl://t:alice@x.org/app/svc/p");
const QString kPeer = QStringLiteral("tavurl://t:bob@x.org/app/svc/p");
const QString kOther = QStringLiteral("tavurl://t:carol@x.org/app/svc/p");

// The receiving endpoint: records messages and answers each one on its socket through `plugin`.
struct Endpoint : MessageCallback {
    std::mutex mutex;
    QList<std::shared_ptr<MessageCallbackData>> received;
    std::weak_ptr<SocketManager> plugin;
    bool receivedMessage(const std::shared_ptr<MessageCallbackData>& data) override {
        {
            std::lock_guard lock(mutex);
            received.append(data);
        }
        if (auto p = plugin.lock()) {
            p->sendSyncResponse(data->msg()->encode(), data->reqTag());
        }
        return true;
    }
    qsizetype count() {
        std::lock_guard lock(mutex);
        return received.size();
    }
};

std::shared_ptr<TavConnection> connection(int role, const QString& own) {
    auto conn = std::make_shared<TavConnection>();
    conn->setCommRole(role);
    conn->setSourceID(TAVURL::create(own));
    return conn;
}

QByteArray message(const QString& id) {
    return NetworkMessageXml(id, QStringLiteral("SendData"), QStringLiteral("MsgTypeRequest"), kOwn).encode();
}

class SocketManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        endpoint_->plugin = receiver_;
        ASSERT_EQ(receiver_->startReceiverForConnection(connection(TavConnection::kRoleReceiving, kPeer), options_,
                                                        endpoint_),
                  CommStatus::kSuccess);
        ASSERT_GT(receiver_->socketPort(), 0);
    }
    void TearDown() override { receiver_->terminate(); }

    std::shared_ptr<ResolvInfo> peer(const QStringList& ips = {QStringLiteral("127.0.0.1")}) {
        return FakeNaming::record(kPeer, ips, receiver_->socketPort());
    }

    std::shared_ptr<CommunicationOptions> options_ = std::make_shared<CommunicationOptions>();
    std::shared_ptr<Endpoint> endpoint_ = std::make_shared<Endpoint>();
    std::shared_ptr<SocketManager> receiver_ = SocketManager::create();
};

} // namespace

TEST_F(SocketManagerTest, ARoleIsHeldUntilItsStopAndARestartAsksForTheSamePort) {
    const int port = receiver_->socketPort();
    EXPECT_EQ(receiver_->startReceiverForConnection(connection(1, kPeer), options_, endpoint_), CommStatus::kFailure);
    EXPECT_EQ(receiver_->startSenderForConnection(connection(2, kPeer), {peer()}, options_), CommStatus::kFailure);
    EXPECT_EQ(receiver_->stopSender(), CommStatus::kFailure);
    EXPECT_EQ(receiver_->addUnicastReceiver(peer(), connection(2, kOwn), options_), CommStatus::kFailure);
    EXPECT_EQ(receiver_->sendData(message(QStringLiteral("1"))), CommStatus::kFailure);

    EXPECT_EQ(receiver_->terminate(), CommStatus::kSuccess);
    EXPECT_EQ(receiver_->stopReceiver(), CommStatus::kFailure);
    EXPECT_EQ(receiver_->startReceiverForConnection(connection(1, kPeer), options_, endpoint_), CommStatus::kSuccess);
    EXPECT_EQ(receiver_->socketPort(), port);

    auto missing = SocketManager::create();
    EXPECT_EQ(missing->startReceiverForConnection(nullptr, options_, endpoint_), CommStatus::kBadArgument);
    EXPECT_EQ(missing->startReceiverForConnection(connection(1, kPeer), options_, nullptr), CommStatus::kBadArgument);
    EXPECT_EQ(missing->startReceiverForConnection(std::make_shared<TavConnection>(), options_, endpoint_),
              CommStatus::kBadArgument);
    EXPECT_EQ(missing->sendSyncResponse(message(QStringLiteral("1")), 0), CommStatus::kFailure);
}

TEST_F(SocketManagerTest, DestinationsAreAddedOnceAndTheListFormKeepsTheBestStatus) {
    auto sender = SocketManager::create();
    auto conn = connection(TavConnection::kRoleSending, kOwn);
    EXPECT_EQ(sender->startSenderForConnection(conn, {nullptr, FakeNaming::record(kOther, {}, 0), peer()}, options_),
              CommStatus::kSuccess);
    EXPECT_TRUE(conn->getDestination(kPeer));
    EXPECT_FALSE(conn->getDestination(kOther));
    // Held already: no second client, no connect.
    EXPECT_EQ(sender->addUnicastReceiver(peer({QStringLiteral("255.255.255.255")}), conn, options_),
              CommStatus::kSuccess);
    EXPECT_EQ(sender->addUnicastReceiver(nullptr, conn, options_), CommStatus::kUnresolved);
    EXPECT_EQ(sender->addUnicastReceivers({nullptr, nullptr}, conn, options_), CommStatus::kFailure);
    EXPECT_EQ(sender->addUnicastReceivers({peer()}, nullptr, options_), CommStatus::kBadArgument);
    EXPECT_EQ(sender->addMulticastReceivers({peer()}, conn, options_), CommStatus::kFailure);

    EXPECT_EQ(sender->sendData(message(QStringLiteral("1"))), CommStatus::kSuccess);
    ASSERT_TRUE(waitUntil([&] { return endpoint_->count() == 1; }));
    EXPECT_EQ(sender->terminate(), CommStatus::kSuccess);
    EXPECT_EQ(sender->sendData(message(QStringLiteral("2"))), CommStatus::kFailure);
    EXPECT_EQ(sender->stopSender(), CommStatus::kFailure);
}

TEST_F(SocketManagerTest, OnlyASenderWithOneDestinationMakesSynchronousRequests) {
    auto single = SocketManager::create();
    ASSERT_EQ(single->startSenderForConnection(connection(2, kOwn), {peer()}, options_), CommStatus::kSuccess);
    const QByteArray request = message(QStringLiteral("7"));
    EXPECT_EQ(single->sendSyncRequest(request), request);

    // A second receiver gives the sender a second destination.
    auto otherReceiver = SocketManager::create();
    auto otherEndpoint = std::make_shared<Endpoint>();
    ASSERT_EQ(otherReceiver->startReceiverForConnection(connection(1, kOther), options_, otherEndpoint),
              CommStatus::kSuccess);
    auto both = SocketManager::create();
    ASSERT_EQ(both->startSenderForConnection(
                  connection(2, kOwn), {peer(), FakeNaming::record(kOther, {QStringLiteral("127.0.0.1")},
                                                                   otherReceiver->socketPort())},
                  options_),
              CommStatus::kSuccess);
    const qsizetype before = endpoint_->count();
    EXPECT_TRUE(both->sendSyncRequest(request).isNull());
    EXPECT_EQ(both->sendData(message(QStringLiteral("8"))), CommStatus::kSuccess);
    // Only the one-way message arrived: the request was not written.
    ASSERT_TRUE(waitUntil([&] { return endpoint_->count() == before + 1 && otherEndpoint->count() == 1; }));
    EXPECT_EQ(endpoint_->received.last()->msg()->msgID(), QStringLiteral("8"));
    both->terminate();
    single->terminate();
    otherReceiver->terminate();
}

TEST_F(SocketManagerTest, TerminatingTheReceiverClosesItsAcceptedSockets) {
    auto sender = SocketManager::create();
    ASSERT_EQ(sender->startSenderForConnection(connection(2, kOwn), {peer()}, options_), CommStatus::kSuccess);
    ASSERT_EQ(sender->sendData(message(QStringLiteral("1"))), CommStatus::kSuccess);
    ASSERT_TRUE(waitUntil([&] { return endpoint_->count() == 1; }));
    EXPECT_EQ(receiver_->terminate(), CommStatus::kSuccess);
    EXPECT_TRUE(waitUntil([&] { return sender->sendData(message(QStringLiteral("2"))) == CommStatus::kFailure; }));
    sender->terminate();
}
