// A room's entry in the repository across a restart of the server, against a second user signed in
// with a login of its own: the uid of an entry whose lease ran out while the server was down stays
// its owner's, and one user filling the repository leaves the owner's room its place.
#include "tests/e2e/RoomEndToEnd.h"
#include "tests/e2e/RoomIntruder.h"

#include <QThread>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>

using namespace tavmesh::test;
using namespace std::chrono_literals;
using tavmesh::server::RepositoryService;

namespace {

// The room's lease in the repository (Room::kLeaseSeconds).
constexpr std::chrono::seconds kRoomLease{120};

class RoomRepositoryRestart : public RoomEndToEnd {
protected:
    void configureServer(tavmesh::server::ServerConfig& config) override {
        ASSERT_TRUE(TwoUsers::addCertificateUser(config));
    }
    void configureServices(tavmesh::server::ServerServices::Options& options) override {
        options.repositoryClock = [this] {
            return std::chrono::system_clock::now() + std::chrono::milliseconds(downtimeMs_.load());
        };
    }
    RoomIntruder intruder() {
        RoomIntruder carol(
            QStringLiteral("https://localhost:%1/").arg(server_->httpsPort()),
            QDir(dir_.filePath("resources")).filePath(tavmesh::server::CertificateGenerator::kRootFileName));
        EXPECT_TRUE(carol.signIn());
        return carol;
    }
    static QString carolsAddress() {
        return "tavurl://dev-carol:" + RoomIntruder::login() + "/sondrel/lobby/localReceiver/";
    }
    // The server stopped and started again on its port and data folder, its clock moved on as if
    // it had been down for that long.
    void restartAfter(std::chrono::milliseconds down) {
        stopServer();
        downtimeMs_ += down.count();
        startServer();
    }
    // Until the owner's keep-alive registered its entry again after the count.
    bool waitForRenewalAfter(int count) {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (renewals_.load() <= count && std::chrono::steady_clock::now() < deadline) {
            QThread::msleep(20);
        }
        return renewals_.load() > count;
    }

    std::atomic<long long> downtimeMs_{0};
};

TEST_F(RoomRepositoryRestart, AnEntryWhoseLeaseRanOutWhileTheServerWasDownStaysItsOwners) {
    usePersonalLogins();
    Member& anna = member("anna");
    anna.enter("lobby", "keepalive 2000");
    ASSERT_TRUE(anna.waitForCallback("join"));
    EXPECT_EQ(anna.ask("private 0", "private"), "private 0");
    RoomIntruder carol = intruder();
    // The room's uid is its topic's id, which anyone can read.
    const QString uid = carol.registerTopic("lobby");
    ASSERT_FALSE(uid.isEmpty());
    ASSERT_EQ(carol.registerEntry(uid, carolsAddress()), RepositoryService::kReasonNotRegistrant);

    restartAfter(kRoomLease + 5s);
    const int renewals = renewals_.load();
    EXPECT_EQ(carol.registerEntry(uid, carolsAddress()), RepositoryService::kReasonNotRegistrant)
        << "at once after the restart, before the owner's keep-alive";
    ASSERT_TRUE(waitForRenewalAfter(renewals)) << "the owner's keep-alive";
    EXPECT_EQ(carol.registerEntry(uid, carolsAddress()), RepositoryService::kReasonNotRegistrant);

    Member& bob = member("bob");
    bob.enter("lobby");
    EXPECT_TRUE(bob.waitForCallback("join"));
    EXPECT_TRUE(bob.waitForMembers({anna.address(), bob.address()}));
    EXPECT_TRUE(anna.waitForMembers({anna.address(), bob.address()}));
}

} // namespace
