/*
 * Checks how failed logins are counted per source address and per name, and when those counts hold
 * back further attempts. The tests report failures with failed() and ask admits() whether another
 * attempt may go on. Time stands still unless a test moves it, so the edges of a window are met
 * exactly. The last test also covers full tables and the form in which addresses are compared.
 */
#include "server/http/SourceAddress.h"
#include "server/login/LoginThrottle.h"

#include <gtest/gtest.h>

namespace tavmesh::test {
namespace {

using server::LoginThrottle;
using namespace std::chrono_literals;

class LoginThrottleTest : public ::testing::Test {
protected:
    // The address limit is below the name limit, so one address is held before it can get the name
    // held; that takes a second address.
    LoginThrottle::Limits limits() const {
        LoginThrottle::Limits limits;
        limits.maxFailuresPerAddress = 3;
        limits.maxFailuresPerName = 5;
        limits.window = 60s;
        return limits;
    }
    // Fails until the address is held back; how many failures were checked.
    int guessUntilHeld(LoginThrottle& throttle, const QString& name, const QString& address) {
        int checked = 0;
        // Asks before each failure, so an address already held gives 0. The cap of 100 ends the
        // loop if no hold ever comes.
        while (throttle.admits(name, address) && checked < 100) {
            throttle.failed(name, address);
            ++checked;
        }
        return checked;
    }

    LoginThrottle::Clock::time_point now = LoginThrottle::Clock::time_point() + 1000h;
    // Reads the member at each call, so a throttle already built sees later changes to it.
    LoginThrottle::Now clock = [this] { return now; };
};

TEST_F(LoginThrottleTest, AnAddressIsHeldBackForTheRestOfItsWindowAndOnlyIt) {
    LoginThrottle throttle(limits(), clock);
    EXPECT_FALSE(throttle.failed("alice", "192.0.2.7").addressHeld);
    now += 10s;
    EXPECT_FALSE(throttle.failed("alice", "192.0.2.7").addressHeld);
    EXPECT_TRUE(throttle.failed("alice", "192.0.2.7").addressHeld) << "the failure that starts the hold says so";
    EXPECT_FALSE(throttle.admits("alice", "192.0.2.7"));
    EXPECT_FALSE(throttle.admits(QString(), "192.0.2.7")) << "whatever name it tries";
    EXPECT_FALSE(throttle.failed("alice", "192.0.2.7").addressHeld) << "one report per burst";
    EXPECT_TRUE(throttle.admits("alice", "192.0.2.8"));
    // The window opened with the first failure.
    now += 50s - 1ms;
    EXPECT_FALSE(throttle.admits("alice", "192.0.2.7"));
    // Now exactly 60 s after the first failure. A window counted from the third failure, at 10 s,
    // would run until 70 s.
    now += 1ms;
    EXPECT_TRUE(throttle.admits("alice", "192.0.2.7"));
    EXPECT_FALSE(throttle.failed("alice", "192.0.2.7").addressHeld) << "a new window counts from one";
}

TEST_F(LoginThrottleTest, ANameGuessedFromManyAddressesHoldsBackOnlyThoseThatFailed) {
    LoginThrottle throttle(limits(), clock);
    int checked = 0;
    bool nameHeld = false;
    for (int i = 1; i <= 3; ++i) {
        const QString address = QStringLiteral("198.51.100.%1").arg(i);
        while (throttle.admits("alice", address)) {
            // The call stands first in the condition so that it still runs once the name is held.
            // The other way round, the third address would never be counted and the loop would not
            // end.
            nameHeld = throttle.failed("alice", address).nameHeld || nameHeld;
            ++checked;
        }
    }
    EXPECT_TRUE(nameHeld);
    // 3 from the first, then 2 from the second; while the name is held, a new address gets one.
    EXPECT_EQ(checked, 6);
    // An address that failed for another name is held back for this one too; a clean one is not.
    throttle.failed(QString(), "203.0.113.9");
    // One failure is below the address limit of 3, so it is the held name that turns this address
    // away.
    EXPECT_FALSE(throttle.admits("alice", "203.0.113.9"));
    EXPECT_TRUE(throttle.admits(QString(), "203.0.113.9")) << "names without a password are not held back";
    EXPECT_TRUE(throttle.admits("alice", "203.0.113.10"));
    now += 60s;
    EXPECT_TRUE(throttle.admits("alice", "198.51.100.1"));
}

TEST_F(LoginThrottleTest, AFloodFromOneAddressOrItsNetworkLeavesOthersAlone) {
    LoginThrottle throttle(limits(), clock);
    EXPECT_EQ(guessUntilHeld(throttle, "alice", "2001:db8:1:2::5"), 3);
    EXPECT_EQ(guessUntilHeld(throttle, "alice", "2001:db8:1:2:ffff::9"), 0) << "the same /64";
    // Three failures from the first network and two from here make the name's 5, though this
    // address is still one short of its own limit.
    EXPECT_EQ(guessUntilHeld(throttle, "alice", "::ffff:192.0.2.1"), 2)
        << "a mapped IPv4 address counts as itself: name held back after 5";
    EXPECT_FALSE(throttle.admits("alice", "192.0.2.1"));
    EXPECT_TRUE(throttle.admits("alice", "2001:db8:1:3::5"));
    EXPECT_TRUE(throttle.admits("alice", "192.0.2.2"));
}

TEST_F(LoginThrottleTest, FullTablesForgetTheirOldest) {
    LoginThrottle::Limits small = limits();
    small.maxAddresses = 2;
    small.maxNames = 1;
    LoginThrottle throttle(small, clock);
    EXPECT_EQ(guessUntilHeld(throttle, QString(), "192.0.2.1"), 3);
    // Makes the held address the oldest entry. Two newer ones then fill the table of two and push
    // it out, well inside its 60 s window.
    now += 1s;
    for (const char* address : {"192.0.2.2", "192.0.2.3"}) {
        throttle.failed(QString(), address);
    }
    EXPECT_TRUE(throttle.admits(QString(), "192.0.2.1")) << "forgotten for room";

    // Five addresses fail once each: the name reaches its limit of 5 while no address comes near
    // 3.
    for (int i = 10; i < 15; ++i) {
        throttle.failed("alice", QStringLiteral("192.0.2.%1").arg(i));
    }
    EXPECT_FALSE(throttle.admits("alice", "192.0.2.14"));
    // With room for one name, bob displaces alice. The address ending in 14 has a single failure,
    // so nothing holds it any longer.
    throttle.failed("bob", "192.0.2.20");
    EXPECT_TRUE(throttle.admits("alice", "192.0.2.14")) << "the name forgotten for room";

    EXPECT_EQ(server::SourceAddress::of("192.0.2.1"), "192.0.2.1");
    EXPECT_EQ(server::SourceAddress::of("::ffff:192.0.2.1"), "192.0.2.1");
    EXPECT_EQ(server::SourceAddress::of("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
    EXPECT_EQ(server::SourceAddress::of("not an address"), "not an address");
}

} // namespace
} // namespace tavmesh::test
