/*
 * Checks how NetInfoManager turns a changing list of interface addresses into up, down and change
 * calls and into watchers for single addresses. FakeInterfaces supplies the list, Recorder writes
 * each call down as text, and two fixture helpers wait for a check of the list to finish. A test
 * changes the fake list, lets a poll or a notification read it, and only then compares. The
 * monitor is one shared instance, so it is terminated after each test.
 */
#include "discovery/NetInfoManager.h"

#include "core/Tavmesh.h"
#include "platform/net/ReachabilityWatcher.h"
#include "tests/support/EventLoopWait.h"
#include "tests/support/FakeInterfaces.h"
#include "tests/support/QtPrinters.h"

#include <gtest/gtest.h>

using namespace tavmesh;
using tavmesh::platform::InterfaceAddress;

namespace {

const InterfaceAddress kWlan{"wlan0", "192.168.1.20", "255.255.255.0"};
// Shares the name wlan0 with kWlan and kWlanSecond, so swapping one for another looks like the
// same interface with a different address, while kEth is a different interface.
const InterfaceAddress kWlanMoved{"wlan0", "192.168.1.21", "255.255.255.0"};
const InterfaceAddress kWlanSecond{"wlan0", "10.1.2.3", "255.255.0.0"};
const InterfaceAddress kEth{"eth0", "10.0.0.5", "255.0.0.0"};
const InterfaceAddress kLoopback{"lo", "127.0.0.1", "255.0.0.0"};

// Keeps the order of the list, so comparing these texts checks the order too. An empty list gives
// an empty text.
QString texts(const NetAddressInfoList& records) {
    QStringList out;
    for (const auto& r : records) {
        out << r.name() + QLatin1Char('=') + r.ipaddr();
    }
    return out.join(QLatin1Char(','));
}

// Every call as "up:wlan0=1.2.3.4,...", from any thread.
class Recorder : public NetChangeListener {
public:
    void interfaceDown(const NetAddressInfoList& l) override { add(QStringLiteral("down:") + texts(l)); }
    void interfaceUp(const NetAddressInfoList& l) override { add(QStringLiteral("up:") + texts(l)); }
    void interfaceChange(const NetAddressInfoList& l) override { add(QStringLiteral("change:") + texts(l)); }
    QStringList calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void add(const QString& call) {
        std::lock_guard lock(mutex_);
        calls_.append(call);
    }
    std::mutex mutex_;
    QStringList calls_;
};

class NetInfoManagerTest : public ::testing::Test {
protected:
    // Runs before the fixture's members are destroyed, so the monitor ends while the fake
    // interfaces and the listener still exist. The next test then starts without listeners or
    // addresses left over from this one.
    void TearDown() override { NetInfoManager::terminateInstance(); }

    // Waits for the next poll (a fresh read of the list) and for its check to end.
    void nextPoll(const std::shared_ptr<NetInfoManager>& monitor) {
        const int before = interfaces.reads();
        // The long limit is there because nothing prompts the poll; the test has to sit out the
        // monitor's own interval. A failed ASSERT here leaves only this helper, and the test
        // itself goes on.
        ASSERT_TRUE(test::waitUntil([&] { return interfaces.reads() > before; }, std::chrono::seconds(30)));
        monitor->getNetworkAddressesAsNetInfo(); // takes the lock the check holds
    }
    // Prompts a check through the watcher of that address and waits for it to end.
    void notifyThrough(const std::shared_ptr<NetInfoManager>& monitor, const QString& address) {
        const auto watcher = monitor->reachabilityFor(address);
        ASSERT_TRUE(watcher) << address.toStdString();
        // Read before the notification is posted. Taken afterwards, it could already include the
        // read of a quick check, and the wait would then miss it.
        const int before = interfaces.reads();
        watcher->postChangeNotification();
        ASSERT_TRUE(test::waitUntil([&] { return interfaces.reads() > before; }));
        monitor->getNetworkAddressesAsNetInfo();
    }

    test::FakeInterfaces interfaces{{kLoopback, kWlan}};
    std::shared_ptr<Recorder> listener = std::make_shared<Recorder>();
};

} // namespace

TEST_F(NetInfoManagerTest, ListenersGetTheCurrentListWhenAdded) {
    auto monitor = NetInfoManager::instance();
    EXPECT_EQ(NetInfoManager::instance(), monitor);
    EXPECT_TRUE(monitor->doLoop());
    EXPECT_EQ(texts(monitor->getNetworkAddressesAsNetInfo()), QStringLiteral("wlan0=192.168.1.20"));
    EXPECT_EQ(monitor->getNetworkAddressesAsString(), QStringList({"192.168.1.20"}));
    EXPECT_EQ(monitor->getBroadcastAddressesAsString(), QStringList({"192.168.1.255"}));
    EXPECT_EQ(monitor->getBroadcastAddressForAddress(QStringLiteral("127.0.0.1")), QStringLiteral("127.255.255.255"));
    EXPECT_TRUE(monitor->reachabilityFor(QStringLiteral("192.168.1.20")));

    monitor->addNetChangeListener(listener);
    auto second = std::make_shared<Recorder>();
    monitor->addNetChangeListener(second);
    // Adding the second listener does not tell the first one again.
    EXPECT_EQ(listener->calls(), QStringList({"up:wlan0=192.168.1.20"}));
    EXPECT_EQ(second->calls(), QStringList({"up:wlan0=192.168.1.20"}));
}

TEST_F(NetInfoManagerTest, WithoutInterfacesNothingIsToldButTheEmptyList) {
    interfaces.set({kLoopback});
    auto monitor = NetInfoManager::instance();
    monitor->addNetChangeListener(listener);
    // With only loopback present there is no interface address to notify through, so a watcher is
    // started by hand for a text that is no address.
    monitor->startReachability(QStringLiteral("not an address"));
    notifyThrough(monitor, QStringLiteral("not an address"));
    nextPoll(monitor);
    EXPECT_TRUE(monitor->getNetworkAddressesAsNetInfo().isEmpty());
    // The single "up:" with an empty list comes from adding the listener; neither the notification
    // nor the poll adds a call.
    EXPECT_EQ(listener->calls(), QStringList({"up:"}));
}

TEST_F(NetInfoManagerTest, PollReportsNewInterfacesButOnlyANotificationReportsLostOnes) {
    auto monitor = NetInfoManager::instance();
    monitor->addNetChangeListener(listener);
    // wlan0 goes and eth0 comes in one step. The poll reports only eth0 and keeps wlan0 in its
    // list, so both are listed until a notification arrives.
    interfaces.set({kLoopback, kEth});
    nextPoll(monitor);
    EXPECT_EQ(listener->calls(), QStringList({"up:wlan0=192.168.1.20", "up:eth0=10.0.0.5"}));
    EXPECT_EQ(texts(monitor->getNetworkAddressesAsNetInfo()), QStringLiteral("wlan0=192.168.1.20,eth0=10.0.0.5"));
    EXPECT_TRUE(monitor->reachabilityFor(QStringLiteral("10.0.0.5")));

    // The watcher of the lost address still exists, because the poll did not drop the address. The
    // check it prompts removes both the address and this watcher.
    notifyThrough(monitor, QStringLiteral("192.168.1.20"));
    EXPECT_EQ(listener->calls().mid(2), QStringList({"down:wlan0=192.168.1.20"}));
    EXPECT_EQ(texts(monitor->getNetworkAddressesAsNetInfo()), QStringLiteral("eth0=10.0.0.5"));
    EXPECT_FALSE(monitor->reachabilityFor(QStringLiteral("192.168.1.20")));
}

TEST_F(NetInfoManagerTest, AnAddressChangeIsAChangeAndMovesTheWatcher) {
    auto monitor = NetInfoManager::instance();
    monitor->addNetChangeListener(listener);
    interfaces.set({kLoopback, kWlanMoved});
    nextPoll(monitor);
    // The same name with another address is told as one change, not as a down followed by an up.
    EXPECT_EQ(listener->calls(), QStringList({"up:wlan0=192.168.1.20", "change:wlan0=192.168.1.21"}));
    EXPECT_EQ(texts(monitor->getNetworkAddressesAsNetInfo()), QStringLiteral("wlan0=192.168.1.21"));
    EXPECT_FALSE(monitor->reachabilityFor(QStringLiteral("192.168.1.20")));
    // Waited for, not expected at once, since the watcher of the new address may appear after the
    // poll's check has ended.
    ASSERT_TRUE(test::waitUntil([&] { return monitor->reachabilityFor(QStringLiteral("192.168.1.21")) != nullptr; }));
}

TEST_F(NetInfoManagerTest, AnInterfaceWithTwoAddressesIsStillWhileNothingChanges) {
    interfaces.set({kLoopback, kWlan, kWlanSecond});
    auto monitor = NetInfoManager::instance();
    monitor->addNetChangeListener(listener);
    notifyThrough(monitor, QStringLiteral("10.1.2.3"));
    notifyThrough(monitor, QStringLiteral("192.168.1.20"));
    // Both records are named wlan0. Matching by name alone would take one address for a change of
    // the other, so two checks of an unchanged list must add no call.
    EXPECT_EQ(listener->calls(), QStringList({"up:wlan0=192.168.1.20,wlan0=10.1.2.3"}));

    // One of the two moves: one change, and the other address stays as it was.
    interfaces.set({kLoopback, kWlan, kWlanMoved});
    notifyThrough(monitor, QStringLiteral("10.1.2.3"));
    EXPECT_EQ(listener->calls().mid(1), QStringList({"change:wlan0=192.168.1.21"}));
    EXPECT_EQ(texts(monitor->getNetworkAddressesAsNetInfo()), QStringLiteral("wlan0=192.168.1.20,wlan0=192.168.1.21"));
}

TEST_F(NetInfoManagerTest, RemovedListenersAndTerminationEndTheCalls) {
    auto monitor = NetInfoManager::instance();
    monitor->addNetChangeListener(listener);
    auto stays = std::make_shared<Recorder>();
    monitor->addNetChangeListener(stays);
    monitor->removeNetChangeListener(listener);
    interfaces.set({kLoopback, kWlan, kEth});
    notifyThrough(monitor, QStringLiteral("192.168.1.20"));
    EXPECT_EQ(listener->calls(), QStringList({"up:wlan0=192.168.1.20"}));
    EXPECT_EQ(stays->calls(), QStringList({"up:wlan0=192.168.1.20", "up:eth0=10.0.0.5"}));

    monitor->startReachability(QStringLiteral("192.168.1.20"));
    // Holding the old watcher keeps its memory in use, so the one started next cannot get the same
    // address and the comparison below is meaningful.
    const auto watcher = monitor->reachabilityFor(QStringLiteral("192.168.1.20"));
    monitor->startReachability(QStringLiteral("192.168.1.20"));
    EXPECT_NE(monitor->reachabilityFor(QStringLiteral("192.168.1.20")), watcher);
    monitor->stopReachability(QStringLiteral("192.168.1.20"));
    EXPECT_FALSE(monitor->reachabilityFor(QStringLiteral("192.168.1.20")));

    NetInfoManager::terminateInstance();
    // The test still holds the old monitor, which can be asked after termination but has let go of
    // its addresses and watchers.
    EXPECT_TRUE(monitor->getNetworkAddressesAsNetInfo().isEmpty());
    EXPECT_FALSE(monitor->reachabilityFor(QStringLiteral("10.0.0.5")));
    auto fresh = NetInfoManager::instance();
    // The old monitor is still alive here, so a different pointer proves that a new one was made.
    EXPECT_NE(fresh, monitor);
    EXPECT_EQ(texts(fresh->getNetworkAddressesAsNetInfo()), QStringLiteral("wlan0=192.168.1.20,eth0=10.0.0.5"));
}

TEST_F(NetInfoManagerTest, TheFacadeHandsOutTheMonitor) {
    EXPECT_EQ(Tavmesh::instance()->netInfoManager(), std::shared_ptr<NetInfoManagerBase>(NetInfoManager::instance()));
}

// A program that ends without a stop: a monitor kept in process-wide state goes at exit, after
// everything made later than its holder.
TEST_F(NetInfoManagerTest, AMonitorKeptUntilTheProcessEndsGoesCleanly) {
    // In this style the child process runs the test binary afresh instead of continuing from a
    // fork, which matters in a program that has threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            struct Holder {
                // Not being constexpr, this constructor makes held initialise when control reaches
                // it, before instance() is called. Statics are destroyed in reverse order, so
                // those first made inside that call are gone before held releases the monitor.
                Holder() {}
                std::shared_ptr<NetInfoManager> monitor;
            };
            static Holder held;
            held.monitor = NetInfoManager::instance();
            std::exit(held.monitor ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
