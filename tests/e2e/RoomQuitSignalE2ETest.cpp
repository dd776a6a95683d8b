// The program ended by a signal while in a room (a terminal's Ctrl-C, a logout's SIGHUP, a SIGTERM):
// it leaves its room as its window's close does, and within a bounded time even when the server
// no longer answers.
#include "tests/e2e/RoomEndToEnd.h"

#ifdef SONDREL_PROGRAM

#include "platform/runloop/QuitSignals.h"
#include "tests/e2e/RoomProgram.h"

#include <QThread>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tavmesh::test;

namespace {

// The program's own bound is 5 s; what it takes beyond that is its start and exit under the
// sanitizers.
constexpr int kEndWithin = 15000;

class RoomQuitSignal : public RoomEndToEnd {
protected:
    void TearDown() override {
        program_.reset();
        for (const int fd : deadServer_) {
            ::close(fd);
        }
        RoomEndToEnd::TearDown();
    }
    RoomProgram& program(const QString& profile, const QString& selfTest) {
        program_ = std::make_unique<RoomProgram>(dir_.filePath("resources"), dir_.filePath("program"),
                                                 profile, selfTest);
        return *program_;
    }
    // The server gone, and in its place on its port one that takes connections and never answers.
    void killServerLeavingItsPortDead() {
        const int port = server_->httpsPort();
        stopServer();
        const int on = 1;
        const int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::setsockopt(v4, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a4{};
        a4.sin_family = AF_INET;
        a4.sin_port = htons(quint16(port));
        a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(v4, reinterpret_cast<const sockaddr*>(&a4), sizeof a4), 0);
        ASSERT_EQ(::listen(v4, 128), 0);
        deadServer_.push_back(v4);
        const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::setsockopt(v6, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(quint16(port));
        a6.sin6_addr = in6addr_loopback;
        if (::bind(v6, reinterpret_cast<const sockaddr*>(&a6), sizeof a6) == 0 && ::listen(v6, 128) == 0) {
            deadServer_.push_back(v6);
        } else {
            ::close(v6);
        }
    }

    std::unique_ptr<RoomProgram> program_;
    std::vector<int> deadServer_;
};

TEST_F(RoomQuitSignal, AnOwnerEndedBySignalClosesTheRoomForEveryMember) {
    RoomProgram& anna = program("anna", "owner:lobby:anna");
    ASSERT_EQ(anna.waitFor("self-test: ready"), "self-test: ready in lobby");
    Member& bob = member("bob");
    bob.enter("lobby");
    ASSERT_TRUE(bob.waitForCallback("join")) << "admitted by the owner's screen";

    ASSERT_TRUE(anna.signal(SIGTERM));
    EXPECT_TRUE(bob.waitForCallback("close"));
    EXPECT_TRUE(bob.waitForTornDown());
    EXPECT_EQ(anna.waitForEnd(kEndWithin), 128 + SIGTERM) << anna.errors().right(8000).constData();
    EXPECT_FALSE(anna.errors().contains(tavmesh::platform::QuitSignals::kDeadlineText)) << "it left in time";

    Member& dave = member("dave");
    dave.enter("lobby");
    EXPECT_EQ(dave.state(), "state owner=1 authorized=1 private=1 alive=1 torn=0")
        << "the entry went with it";
}

TEST_F(RoomQuitSignal, AMemberEndedBySignalLeavesAndTheOwnerSeesIt) {
    Member& anna = owner("lobby", true);
    RoomProgram& ben = program("ben", "joiner:lobby:ben");
    ASSERT_EQ(ben.waitFor("self-test: admitted"), "self-test: admitted in lobby");
    ASSERT_TRUE(anna.waitForCallback("join"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
    while (anna.members().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        QThread::msleep(50);
    }
    ASSERT_EQ(anna.members().size(), 2);

    ASSERT_TRUE(ben.signal(SIGINT));
    EXPECT_TRUE(anna.waitForCallback("left"));
    EXPECT_TRUE(anna.waitForMembers({anna.address()}));
    EXPECT_EQ(ben.waitForEnd(kEndWithin), 128 + SIGINT) << ben.errors().right(8000).constData();
}

TEST_F(RoomQuitSignal, AServerThatNoLongerAnswersDoesNotHoldTheEnd) {
    RoomProgram& anna = program("anna", "owner:lobby:anna");
    ASSERT_EQ(anna.waitFor("self-test: ready"), "self-test: ready in lobby");
    killServerLeavingItsPortDead();
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_TRUE(anna.signal(SIGHUP));
    EXPECT_EQ(anna.waitForEnd(kEndWithin), 128 + SIGHUP) << anna.errors().right(8000).constData();
    EXPECT_TRUE(anna.errors().contains(tavmesh::platform::QuitSignals::kDeadlineText));
    // Ended by the deadline's _exit, the program keeps its exit code whatever the thread sanitizer
    // reported: its reports are looked for instead.
    EXPECT_FALSE(anna.errors().contains("WARNING: ThreadSanitizer")) << anna.errors().right(8000).constData();
}

} // namespace

#endif
