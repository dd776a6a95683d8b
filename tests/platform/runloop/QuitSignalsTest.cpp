/*
 * Sends real signals to the test process and checks what the object returned by
 * QuitSignals::install() makes of them. While it lives, the first signal is passed to the callback
 * on the event loop and starts a deadline; if that runs out, the process is ended. Destroying the
 * object calls off the deadline and puts the former signal handling back, so its scope matters in
 * each test.
 */
#include "platform/runloop/QuitSignals.h"

#include "tests/support/EventLoopWait.h"

#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>

using tavmesh::platform::QuitSignals;
using tavmesh::test::waitUntil;

namespace {

// Far longer than the tests using it take, so the deadline cannot end the test process.
constexpr std::chrono::milliseconds kLongDeadline{60000};

TEST(QuitSignals, EachQuitSignalReachesTheLoopOnceAndTheProcessLives) {
    // Each round's `signals` is destroyed before the next begins, which frees the one place
    // install() allows.
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        QList<int> told;
        auto signals = QuitSignals::install([&told](int n) { told << n; }, kLongDeadline);
        ASSERT_TRUE(signals);
        EXPECT_FALSE(QuitSignals::install({}, kLongDeadline)) << "one at a time";
        ASSERT_EQ(::kill(::getpid(), number), 0);
        ASSERT_TRUE(waitUntil([&] { return !told.isEmpty(); }, std::chrono::milliseconds(5000))) << number;
        // A second signal while the quit is under way is taken but not told again.
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
        waitUntil([] { return false; }, std::chrono::milliseconds(200));
        EXPECT_EQ(told, QList<int>{number});
    }
}

TEST(QuitSignals, ASignalIgnoredAtStartStaysIgnored) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction former {};
    // Ignored signals are inherited by a started program, as under nohup, so this must be in place
    // before install() looks.
    ASSERT_EQ(::sigaction(SIGINT, &ignore, &former), 0);
    {
        bool told = false;
        auto signals = QuitSignals::install([&told](int) { told = true; }, kLongDeadline);
        ASSERT_TRUE(signals);
        ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
        waitUntil([] { return false; }, std::chrono::milliseconds(200));
        EXPECT_FALSE(told);
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
        EXPECT_TRUE(waitUntil([&] { return told; }, std::chrono::milliseconds(5000)))
            << "the others are taken";
    }
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGINT, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN) << "given back as it was";
    ::sigaction(SIGINT, &former, nullptr);
}

// The loop never gets to the signal (a wait that does not serve it): the deadline ends the process
// all the same, counted from the signal.
TEST(QuitSignals, TheDeadlineEndsAProcessWhoseQuitHangsWithTheSignalsCode) {
    // Runs the statement in a newly executed process instead of a bare fork, which would carry
    // over only the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto signals = QuitSignals::install([](int) {}, std::chrono::milliseconds(100));
            ::kill(::getpid(), SIGTERM);
            for (;;) {
                ::pause();
            }
        },
        ::testing::ExitedWithCode(QuitSignals::kExitCodeBase + SIGTERM), "the quit took too long");
}

TEST(QuitSignals, GivenBackBeforeTheDeadlineTheProcessLivesOn) {
    {
        // The object goes about 50 ms after the signal, ahead of its 300 ms deadline. The 500 ms
        // wait afterwards passes the point where the process would have ended.
        auto signals = QuitSignals::install([](int) {}, std::chrono::milliseconds(300));
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
        waitUntil([] { return false; }, std::chrono::milliseconds(50));
    }
    waitUntil([] { return false; }, std::chrono::milliseconds(500));
    SUCCEED() << "still here after the deadline";
}

} // namespace
