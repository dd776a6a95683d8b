// The records shared by endpoints and transports: options, connection records and their numbers,
// the connection table.
#include "communication/ActiveConnectionTable.h"
#include "communication/CommunicationOptions.h"
#include "communication/MessageCallbackData.h"
#include "communication/TavConnection.h"
#include "core/NetworkMessageXml.h"
#include "tests/communication/FakePlugin.h"
#include "tests/support/FakeNaming.h"
#include "tests/support/QtPrinters.h"

#include <gtest/gtest.h>

using namespace tavmesh;
using test::FakeNaming;
using test::FakePlugin;

namespace {

std::shared_ptr<TAVURL> address(const QString& text) {
    return TAVURL::create(text);
}

const QString kAlice = QStringLiteral("tavurl://phone:alice@x.org/app/svc/p");
const QString kBob = QStringLiteral("tavurl://phone:bob@x.org/app/svc/p");

} // namespace

TEST(ConnectionModel, OptionsDefaultsAndCopies) {
    CommunicationOptions options;
    EXPECT_TRUE(options.keepMessages());
    EXPECT_TRUE(options.forceNewTunnel());
    EXPECT_FALSE(options.selectClientConnection());
    EXPECT_FALSE(options.isReliable());
    EXPECT_FALSE(options.isAuthenticated());
    EXPECT_EQ(options.maxReconnectionAttempts(), 0);

    options.setIsAuthenticated(true);
    options.setMaxReconnectionAttempts(3);
    const auto copy = options.copy();
    options.setIsAuthenticated(false);
    EXPECT_TRUE(copy->isAuthenticated());
    EXPECT_EQ(copy->maxReconnectionAttempts(), 3);
}

TEST(ConnectionModel, RecordsAreNumberedFromOneAndCopiesKeepTheNumber) {
    TavConnection first;
    TavConnection second;
    EXPECT_EQ(first.connectionID(), 1);
    EXPECT_EQ(second.connectionID(), 2);
    EXPECT_EQ(first.actualCommMode()->mode(), 0);
    EXPECT_EQ(first.preferredCommMode()->mode(), 0);
    EXPECT_EQ(first.options(), nullptr);
    EXPECT_EQ(first.commRole(), 0);

    second.setSourceID(address(kAlice));
    auto mode = CommunicationMode::create(31);
    second.setPreferredCommMode(mode);
    mode->setMode(3);
    EXPECT_EQ(second.preferredCommMode()->mode(), 31); // a copy was kept
    const auto copy = second.copy();
    EXPECT_EQ(copy->connectionID(), 2);
    EXPECT_EQ(copy->sourceID()->description(), kAlice);
    EXPECT_EQ(TavConnection().connectionID(), 4); // the copy drew number 3
}

TEST(ConnectionModel, OnlyTheSendingRoleHoldsDestinationsAndTheFirstStays) {
    TavConnection receiving;
    receiving.setCommRole(TavConnection::kRoleReceiving);
    receiving.addDestination(FakeNaming::record(kBob));
    EXPECT_EQ(receiving.getDestination(kBob), nullptr);

    TavConnection sending;
    sending.setCommRole(TavConnection::kRoleSending);
    sending.setSourceID(address(kAlice));
    EXPECT_EQ(sending.description(), QStringLiteral(""));
    const auto firstRecord = FakeNaming::record(kBob, {QStringLiteral("10.0.0.1")});
    sending.addDestination(firstRecord);
    sending.addDestination(FakeNaming::record(kBob, {QStringLiteral("10.0.0.2")}));
    EXPECT_EQ(sending.getDestination(kBob), firstRecord);
    EXPECT_EQ(sending.description(), QStringLiteral("%1:%2->%3\n").arg(sending.connectionID()).arg(kAlice, kBob));
    sending.removeDestination(FakeNaming::record(kBob));
    EXPECT_EQ(sending.getDestination(kBob), nullptr);
}

TEST(ConnectionModel, PluginsAreKeptInOrderAndTerminatedTogether) {
    TavConnection conn;
    auto a = std::make_shared<FakePlugin>();
    auto b = std::make_shared<FakePlugin>();
    conn.addPluginInterface(a);
    conn.addPluginInterface(b);
    EXPECT_EQ(conn.getNumberOfPluginInterfaces(), 2);
    EXPECT_TRUE(conn.removePluginInterface(a.get()));
    EXPECT_FALSE(conn.removePluginInterface(a.get()));
    conn.terminate();
    EXPECT_EQ(a->terminated, 0);
    EXPECT_EQ(b->terminated, 1);
}

TEST(ConnectionModel, TheConnectionTableFindsByNumberAndRoleAndTerminatesItsRecords) {
    ActiveConnectionTable table;
    EXPECT_EQ(table.addConnection(nullptr), -1);
    auto receiving = std::make_shared<TavConnection>();
    receiving->setCommRole(TavConnection::kRoleReceiving);
    receiving->setSourceID(address(kAlice));
    auto sending = std::make_shared<TavConnection>();
    sending->setCommRole(TavConnection::kRoleSending);
    sending->setSourceID(address(kAlice));
    auto plugin = std::make_shared<FakePlugin>();
    sending->addPluginInterface(plugin);
    EXPECT_EQ(table.addConnection(receiving), receiving->connectionID());
    table.addConnection(sending);

    EXPECT_EQ(table.getConnection(sending->connectionID()), sending);
    EXPECT_EQ(table.getReceiverConnectionIDFromSourceID(address(kAlice)), receiving);
    EXPECT_EQ(table.getSenderConnectionIDFromSourceID(address(kAlice)), sending);
    EXPECT_EQ(table.getSenderConnectionIDFromSourceID(address(kBob)), nullptr);
    EXPECT_TRUE(table.deleteConnection(receiving->connectionID()));
    EXPECT_FALSE(table.deleteConnection(receiving->connectionID()));

    table.terminate();
    EXPECT_EQ(plugin->terminated, 1);
    EXPECT_EQ(table.getConnection(sending->connectionID()), nullptr);
}

TEST(ConnectionModel, CallbackDataWithoutSocketHasTagMinusOne) {
    auto message = std::make_shared<NetworkMessageXml>();
    EXPECT_EQ(MessageCallbackData(message).reqTag(), -1);
    EXPECT_EQ(MessageCallbackData(message, 4).reqTag(), 4);
    const MessageCallbackData bytes(QByteArray("raw"));
    EXPECT_EQ(bytes.reqTag(), -1);
    EXPECT_EQ(bytes.msg(), nullptr);
    EXPECT_EQ(bytes.msgData(), QByteArray("raw"));
}
