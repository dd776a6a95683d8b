#include "discovery/NetDiscoveryLocal.h"

#include "discovery/BroadcastReader.h"
#include "discovery/DiscoveryStore.h"
#include "discovery/DiscoveryUtils.h"
#include "discovery/FragmentManager.h"
#include "discovery/NetInfoManager.h"
#include "platform/log/LogSink.h"
#include "tests/support/EventLoopWait.h"
#include "tests/support/FakeInterfaces.h"
#include "tests/support/LanPeer.h"
#include "tests/support/QtPrinters.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tavmesh;
using namespace std::chrono_literals;
using tavmesh::test::LanPeer;

namespace {

std::shared_ptr<ResourceDescription> room(const QString& uid, const QString& name, qint32 version = 0) {
    auto d = ResourceDescription::create();
    d->setUid(uid);
    d->setResName(name);
    d->setResType(QStringLiteral("room"));
    d->setVersion(version);
    return d;
}

std::shared_ptr<ResourceDescription> anyRoom() {
    auto t = ResourceDescription::create();
    t->setResType(QStringLiteral("room"));
    return t;
}

QString xml(const std::shared_ptr<ResourceDescription>& d) {
    return DiscoveryUtils::resourceToXmlString(*d);
}

QStringList uidsOf(const ResourceDescriptionList& list) {
    QStringList out;
    for (const auto& d : list) {
        out << QStringLiteral("%1@%2").arg(d->uid()).arg(d->version());
    }
    return out;
}

QStringList payloadsOf(const NetworkMessage& m) {
    QStringList out;
    const auto keys = m.messageKeyIndex();
    for (qsizetype i = 0; i < m.getParameterCount(); ++i) {
        out << keys.at(i).value_or(QString()) + QLatin1Char('=') + m.getPayloadWithIndex(i).value_or(QString()).trimmed();
    }
    return out;
}

// The device under test on its own port of loopback: its one interface besides the loopback
// broadcasts to 127.255.255.255.
class NetDiscoveryLocalTest : public ::testing::Test {
protected:
    void SetUp() override {
        BroadcastReader::setPort(port);
        userStore = DiscoveryStore::instanceOf(QStringLiteral("UserStore"), 60);
    }
    void TearDown() override {
        if (local) {
            local->terminate();
        }
        DiscoveryStore::terminateInstance();
        NetInfoManager::terminateInstance();
    }
    // A first registration ends only once the reader has bound its socket.
    void startLocal() {
        local = NetDiscoveryLocal::create();
        ASSERT_FALSE(local->registerInStore(QStringLiteral("NoStore"), room("ready", "ready"), 1, false).isNull());
    }

    const quint16 port = LanPeer::freePort();
    test::FakeInterfaces interfaces{{{"lo", "127.0.0.1", "255.0.0.0"}, {"test0", "127.0.0.2", "255.0.0.0"}}};
    std::shared_ptr<DiscoveryStore> userStore;
    std::shared_ptr<NetDiscoveryLocal> local;
};

} // namespace

TEST_F(NetDiscoveryLocalTest, DiscoveryCollectsAndMergesThePeersAnswers) {
    LanPeer first(port, QStringLiteral("peer-1"));
    LanPeer second(port, QStringLiteral("peer-2"));
    first.answerWith({xml(room("a", "A", 1)), xml(room("b", "B"))});
    second.answerWith({xml(room("a", "A", 2)), QStringLiteral("<not a description")});
    local = NetDiscoveryLocal::create();

    const ResourceDescriptionList found =
        local->discoverInStore(QStringLiteral("UserStore"), {anyRoom()}, 2, 10);
    ASSERT_GE(found.size(), 2);
    const auto request = first.waitFor(QStringLiteral("Discover"), QString::fromLatin1(kMsgTypeRequest));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->msgID(), QStringLiteral("REQID_%1_0").arg(local->interfaceID()));
    EXPECT_EQ(request->senderId(), local->interfaceID());
    EXPECT_EQ(payloadsOf(*request),
              QStringList({"timeout=10", "storeID=UserStore", QLatin1Char('=') + xml(anyRoom()).trimmed()}));

    // Waiting out the whole time-out gathers both answers, the newer version replacing the older.
    const auto started = std::chrono::steady_clock::now();
    const ResourceDescriptionList all = local->discoverInStore(QStringLiteral("UserStore"), {anyRoom()}, 1);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    QStringList uids = uidsOf(all);
    uids.sort();
    EXPECT_EQ(uids, QStringList({"a@2", "b@0"}));
}

TEST_F(NetDiscoveryLocalTest, RegistrationIsAnnouncedWithFivePayloads) {
    LanPeer peer(port, QStringLiteral("peer-1"));
    local = NetDiscoveryLocal::create();
    const auto description = room("r1", "Room one", 3);
    EXPECT_EQ(local->registerInStore(QStringLiteral("UserStore"), description, 120, true), QStringLiteral("r1"));
    const auto request = peer.waitFor(QStringLiteral("Register"), QString::fromLatin1(kMsgTypeRequest));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->msgID(), QStringLiteral("REQID_%1_0").arg(local->interfaceID()));
    EXPECT_EQ(payloadsOf(*request), QStringList({QLatin1Char('=') + xml(description).trimmed(), "timeout=120", "=",
                                                 "checkVersion=true", "storeID=UserStore"}));
    EXPECT_EQ(local->newMsgID(), QStringLiteral("REQID_1"));
}

TEST_F(NetDiscoveryLocalTest, AnswersPeersFromLocalEntriesOnlyAndNeverItself) {
    startLocal();
    userStore->addResource(room("mine", "Mine"), QStringLiteral("alice"), 60, true, false);
    userStore->addResource(room("learnt", "Learnt"), QString(""), 60, false, false);
    LanPeer peer(port, QStringLiteral("peer-1"));

    NetworkMessageXml discover(QStringLiteral("REQID_peer_7"), QStringLiteral("Discover"),
                               QString::fromLatin1(kMsgTypeRequest), QStringLiteral("peer-1"));
    discover.addPayload(QStringLiteral("5"), QStringLiteral("timeout"));
    discover.addPayload(QStringLiteral("UserStore"), QStringLiteral("storeID"));
    discover.addPayload(QStringLiteral("<broken"));
    discover.addPayload(xml(anyRoom()));
    peer.send(discover);
    std::shared_ptr<NetworkMessageXml> response;
    ASSERT_TRUE(test::waitUntil([&] {
        response = peer.waitFor(QStringLiteral("Discover"), QString::fromLatin1(kMsgTypeResponse), 0ms);
        return response != nullptr;
    }));
    EXPECT_EQ(response->msgID(), QStringLiteral("REQID_peer_7"));
    EXPECT_EQ(response->senderId(), local->interfaceID());
    EXPECT_EQ(payloadsOf(*response), QStringList({QLatin1Char('=') + xml(room("mine", "Mine")).trimmed()}));

    // Its own request finds the same entry here, yet nobody answers it.
    EXPECT_TRUE(local->discoverInStore(QStringLiteral("UserStore"), {anyRoom()}, 1).isEmpty());
}

TEST_F(NetDiscoveryLocalTest, PeersRegisterIntoTheNamedStoreButNeverIntoNaming) {
    auto naming = DiscoveryStore::instanceOf(QStringLiteral("NamingStore"), 20);
    auto other = DiscoveryStore::instanceOf(QStringLiteral("OtherStore"), 20);
    startLocal();
    LanPeer peer(port, QStringLiteral("peer-1"));
    const auto announce = [&](const QString& uid, const QString& store, int payloads = 5) {
        NetworkMessageXml m(QStringLiteral("REQID_peer_%1").arg(uid), QStringLiteral("Register"),
                            QString::fromLatin1(kMsgTypeRequest), QStringLiteral("peer-1"));
        m.addPayload(xml(room(uid, uid)));
        m.addPayload(QStringLiteral("20"), QStringLiteral("timeout"));
        m.addPayload(QString(""));
        m.addPayload(QStringLiteral("false"), QStringLiteral("checkVersion"));
        if (payloads == 5) {
            m.addPayload(store, QStringLiteral("storeID"));
        }
        peer.send(m);
    };
    announce(QStringLiteral("naming"), QStringLiteral("NamingStore"));
    announce(QStringLiteral("short"), QStringLiteral("UserStore"), 4);
    announce(QStringLiteral("other"), QStringLiteral("OtherStore"));
    announce(QStringLiteral("unknown"), QStringLiteral("NoSuchStore"));
    ASSERT_TRUE(test::waitUntil([&] { return userStore->getAllResourceContainers().size() == 1; }));
    ASSERT_TRUE(test::waitUntil([&] { return other->getAllResourceContainers().size() == 1; }));

    const auto entry = userStore->getAllResourceContainers().first();
    EXPECT_EQ(entry->res()->uid(), QStringLiteral("unknown"));
    EXPECT_FALSE(entry->isLocal());
    EXPECT_EQ(entry->userID(), QString(""));
    EXPECT_EQ(entry->durationSeconds(), 60);
    EXPECT_TRUE(naming->getAllResourceContainers().isEmpty());
}

TEST_F(NetDiscoveryLocalTest, HostileDatagramsAreDroppedAndTheReaderGoesOn) {
    startLocal();
    LanPeer peer(port, QStringLiteral("peer-1"));
    for (const QByteArray& datagram : {QByteArray(), QByteArray("short"), QByteArray(15, '\xff'),
                                       FragmentManager::createHeaderForMsgId(1, 0, 5, 0) + "hello",
                                       FragmentManager::createHeaderForMsgId(1, 7, 5, 2) + "hello",
                                       FragmentManager::createHeaderForMsgId(1, 0, 5, 1 << 30) + "hello",
                                       FragmentManager::createHeaderForMsgId(2, 0, 9, 1) + "<notxml",
                                       FragmentManager::createHeaderForMsgId(3, 0, 9, 1) + QByteArray(9, '\0')}) {
        peer.sendDatagram(datagram);
    }
    // Messages of an unknown kind and answers to nothing are dropped too.
    NetworkMessageXml strange(QStringLiteral("x"), QStringLiteral("Delete"), QString::fromLatin1(kMsgTypeRequest),
                              QStringLiteral("peer-1"));
    peer.send(strange);
    NetworkMessageXml stray(QStringLiteral("REQID_nobody_1"), QStringLiteral("Discover"),
                            QString::fromLatin1(kMsgTypeResponse), QStringLiteral("peer-1"));
    stray.addPayload(xml(room("stray", "Stray")));
    peer.send(stray);

    peer.answerWith({xml(room("still", "Still"))});
    EXPECT_EQ(uidsOf(local->discoverInStore(QStringLiteral("UserStore"), {anyRoom()}, 1, 10)), QStringList({"still@0"}));
}

TEST_F(NetDiscoveryLocalTest, AfterTerminateNothingIsSentNorRestarted) {
    startLocal();
    LanPeer peer(port, QStringLiteral("peer-1"));
    peer.answerWith({xml(room("a", "A"))});
    local->terminate();
    platform::LogCapture capture;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(local->discoverInStore(QStringLiteral("UserStore"), {anyRoom()}, 1, 5).isEmpty());
    EXPECT_TRUE(local->registerInStore(QStringLiteral("UserStore"), room("b", "B"), 10, false).isNull());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_FALSE(capture.contains(QStringLiteral("restart broadcast socket")));
}

TEST_F(NetDiscoveryLocalTest, AReaderThatCannotBindGivesNoStatusAndIsRestarted) {
    // A socket on the port without address reuse keeps the reader from binding.
    const int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    TavLogger::getLogFor(QStringLiteral("NetDiscoveryLocal"))->setCurrentLevel(TavLogger::kLevelInfo);
    TavLogger::getLogFor(QStringLiteral("BroadcastReader"))->setCurrentLevel(TavLogger::kLevelError);
    platform::LogCapture capture;
    local = NetDiscoveryLocal::create();
    ASSERT_TRUE(test::waitUntil([&] { return capture.contains(QStringLiteral("Could not bind to ipv4 address")); }));
    ASSERT_TRUE(test::waitUntil([&] {
        return capture.contains(QStringLiteral("ERROR -[BroadcastReader main] Exception : Instance ID is ") +
                                local->interfaceID());
    }));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(local->registerInStore(QStringLiteral("UserStore"), room("b", "B"), 10, false).isNull());
    EXPECT_LT(std::chrono::steady_clock::now() - started, BroadcastReader::kSendWait);
    EXPECT_TRUE(capture.contains(QStringLiteral("INFO -[NetDiscoveryLocal(private) sendDiscoveryMessage:] restart broadcast socket")));
    ::close(blocker);
}
