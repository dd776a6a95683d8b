// Sessions that expire under a room's members: each program signs in again as its requests are
// refused (the repository's keep-alive, the broker, the proxy's poll, the voice streams), and the
// room and its talk go on as if nothing happened.
#include "platform/log/LogSink.h"
#include "tests/e2e/VoiceEndToEnd.h"

#include <QThread>
#include <gtest/gtest.h>


using namespace tavmesh;
using namespace tavmesh::test;

namespace {

using namespace std::chrono_literals;

constexpr int kLifetimeSeconds = 3;
constexpr int kAnnaSweepMs = 5000;
constexpr int kBobSweepMs = 2000;

class SessionRenewal : public VoiceEndToEnd {
protected:
    void configureServer(server::ServerConfig& config) override {
        config.sessionLifetimeSeconds = kLifetimeSeconds;
        // The logins are counted from the server's log; its login service's logger may be one an
        // earlier test of this process made, at the default level of then.
        TavLogger::setDefaultLevel(QStringLiteral("INFO"));
        TavLogger::getLogFor(QStringLiteral("LoginService"))->setCurrentLevel(TavLogger::kLevelInfo);
    }
    // A download silent for a second is renewed, an upload silent for two ends: both ask for the
    // session again within the test.
    void configureServices(server::ServerServices::Options& options) override {
        options.streaming.renewalInterval = 1s;
        options.streaming.uploadIdleTimeout = 2s;
    }
    int loginsOf(const Member& m) const {
        return int(capture_.lines().filter("Certificate login of user " + m.login() + " ").size());
    }

    platform::LogCapture capture_;
};

// Anna talks across her session's expiry and is heard whole; after every session has expired at
// least once more, with nobody talking, Bob's first press is heard from its first frame, as is
// Anna's talk after it, and both are still in the room, its entry kept alive.
TEST_F(SessionRenewal, ExpiredSessionsAreRenewedWithNoBreakInTheRoomsTalk) {
    usePersonalLogins();
    QVector<std::int16_t> annaSignal = sweep(400, 3200, kAnnaSweepMs);
    // The microphone's signal goes on only while she talks: a second of silence for the end of her
    // first talk, then her second sweep.
    annaSignal += QVector<std::int16_t>(8000, 0);
    const QVector<std::int16_t> annaSecond = sweep(500, 2500, kBobSweepMs);
    annaSignal += annaSecond;
    const QVector<std::int16_t> bobSignal = sweep(300, 3300, kBobSweepMs);
    Member& anna = talker("anna", annaSignal);
    Member& bob = talker("bob", bobSignal);
    anna.enter("lobby", "keepalive 1000\nanswer admit");
    ASSERT_TRUE(anna.waitForCallback("join"));
    bob.enter("lobby", "keepalive 1000");
    ASSERT_TRUE(bob.waitForCallback("join"));
    const QStringList both{anna.address(), bob.address()};
    for (Member* m : {&anna, &bob}) {
        ASSERT_TRUE(m->waitForMembers(both));
    }

    // Longer than a session: whatever each program asks meanwhile, it asks under a new one.
    qsizetype bobBefore = recording("bob").size();
    ASSERT_EQ(anna.ask("talk", "talking"), "talking yes");
    ASSERT_TRUE(bob.waitForCallback("receiving 1 " + anna.address()));
    QThread::msleep(300 + kAnnaSweepMs + 300);
    EXPECT_EQ(anna.ask("release", "released"), "released");
    ASSERT_TRUE(bob.waitForCallback("receiving 0"));
    expectHeardWhole("bob", bobBefore, sweep(400, 3200, kAnnaSweepMs), "anna across an expiry", kAnnaSweepMs);

    // Everything idle past an expiry: the poll, the downloads and the uploads come back for a session.
    const int renewalsBefore = renewals_.load();
    QThread::msleep(2 * kLifetimeSeconds * 1000 + 1000);
    for (Member* m : {&anna, &bob}) {
        EXPECT_GE(loginsOf(*m), 3) << m->login().toStdString() << " signed in again as its sessions expired";
    }
    EXPECT_GT(renewals_.load(), renewalsBefore) << "the owner's keep-alive goes on";

    const qsizetype annaBefore = recording("anna").size();
    bobBefore = recording("bob").size();
    ASSERT_EQ(bob.ask("talk", "talking"), "talking yes");
    ASSERT_TRUE(anna.waitForCallback("receiving 1 " + bob.address())) << "bob not heard";
    QThread::msleep(300 + kBobSweepMs + 300);
    EXPECT_EQ(bob.ask("release", "released"), "released");
    ASSERT_EQ(anna.ask("talk", "talking"), "talking yes");
    ASSERT_TRUE(bob.waitForCallbackCount("receiving 1 " + anna.address(), 2)) << "anna not heard again";
    QThread::msleep(1000 + 300 + kBobSweepMs + 500);
    EXPECT_EQ(anna.ask("release", "released"), "released");

    expectHeardWhole("anna", annaBefore, bobSignal, "bob after the expiries", kBobSweepMs);
    expectHeardWhole("bob", bobBefore, annaSecond, "anna after the expiries", kBobSweepMs);
    for (Member* m : {&anna, &bob}) {
        EXPECT_TRUE(m->waitForMembers(both));
        EXPECT_FALSE(m->callbacks().contains("reachable 0")) << m->login().toStdString() << " lost the server";
        // What a refused session would have cost: the keep-alive's registrations, the topic's
        // renewal, the room's publications.
        const QByteArray errors = m->errors();
        for (const char* failure : {"life keeper", "could not be registered again", "Problem during the publication"}) {
            EXPECT_FALSE(errors.contains(failure)) << m->login().toStdString() << ": " << failure;
        }
        std::fprintf(stderr, "%s signed in %d times\n", qPrintable(m->login()), loginsOf(*m));
    }
    for (const char* servlet : {"repository", "proxy", "streaming proxy", "broker"}) {
        std::fprintf(stderr, "certificate logins at the %s: %d\n", servlet,
                     int(capture_.lines().filter(QStringLiteral(" at %1").arg(servlet)).filter("Certificate login").size()));
    }
}

} // namespace
