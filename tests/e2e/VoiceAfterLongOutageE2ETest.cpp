// A long outage of tavmesh-server: the members' retries must not have grown so far apart that
// they find the server back only after a press that follows its return, and talk held throughout
// must not stay behind by what waited for the server's return.
#include "tests/e2e/PressAfterRestart.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

using namespace tavmesh::test;

namespace {

// Between two retries of waits that double from 0.2 s (at 6.2 s and 11.2 s after the loss), were
// they not held short.
constexpr int kLongDownMs = 8000;

TEST_F(PressAfterRestart, APressTwoSecondsAfterTheReturnFromALongOutageIsHeardFromItsFirstFrame) {
    pressTwoSecondsAfterAnOutageOf(kLongDownMs);
}

// The talker holds the button through a 10 s outage. What it said in the last second before the
// stream was back reaches the listener at once on the return; 2 s after the return the listener
// is no further behind the talker than before the outage (within 0.2 s), as read from what its
// speaker played. On a machine too slow to hear the talker again within a second of the return,
// the delay is read a second after it was heard again.
TEST_F(VoiceEndToEnd, TwoSecondsAfterTheReturnFromATenSecondOutageTheListenerIsNoFurtherBehindThanBefore) {
    constexpr int kDownMs = 10000;
    constexpr qint64 kReadAfterReturnMs = 2000;
    usePersonalLogins();
    const QVector<std::int16_t> signal = repeatingSweep(60);
    const QVector<std::int16_t> said = alawRoundTrip(signal);
    Member& anna = talker("anna", signal);
    Member& bob = talker("bob");
    lobbyOf({&anna, &bob});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(anna.ask("talk", "talking"), "talking yes");
    ASSERT_TRUE(bob.waitForCallback("receiving 1 " + anna.address()));
    QThread::msleep(2000);
    const std::optional<double> usual = behind(anna, "bob", said);
    ASSERT_TRUE(usual) << "bob does not hear anna";

    QElapsedTimer down;
    down.start();
    stopServer();
    ASSERT_TRUE(bob.waitForCallback("receiving 0"));
    QThread::msleep(std::max<qint64>(0, kDownMs - down.elapsed()));
    startServer();
    ASSERT_FALSE(HasFatalFailure());
    QElapsedTimer sinceReturn;
    sinceReturn.start();
    ASSERT_TRUE(bob.waitForCallbackCount("receiving 1 " + anna.address(), 2)) << "anna not heard again";
    const qint64 heardAgain = sinceReturn.elapsed();
    const qint64 readAt = std::max(kReadAfterReturnMs, heardAgain + 1000);
    QThread::msleep(std::max<qint64>(0, readAt - sinceReturn.elapsed()));
    const std::optional<double> after = behind(anna, "bob", said);
    const qint64 readAfter = sinceReturn.elapsed();
    EXPECT_EQ(anna.ask("release", "released"), "released");
    ASSERT_TRUE(after) << "bob does not hear anna";
    std::fprintf(stderr, "bob behind anna: %.3f s before the outage, %.3f s %lld ms after the return (heard again after %lld ms)\n",
                 *usual, *after, static_cast<long long>(readAfter), static_cast<long long>(heardAgain));
    EXPECT_NEAR(*after, *usual, 0.2);
}

} // namespace
