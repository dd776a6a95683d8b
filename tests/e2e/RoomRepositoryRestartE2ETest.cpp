// A room's entry in the repository across a restart of the server, against a second user signed in
// with a login of its own: the uid of an entry whose lease ran out while the server was down stays
// its owner's, and one user filling her share of the repository leaves the owner's room its place.
#include "tests/e2e/RoomIntruderEndToEnd.h"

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

class RoomRepositoryRestart : public RoomIntruderEndToEnd {
protected:
    void configureServer(tavmesh::server::ServerConfig& config) override {
        RoomIntruderEndToEnd::configureServer(config);
        config.maxRepositoryMiB = kRepositoryMiB;
    }
    void configureServices(tavmesh::server::ServerServices::Options& options) override {
        options.repositoryClock = [this] {
            return std::chrono::system_clock::now() + std::chrono::milliseconds(downtimeMs_.load());
        };
        options.repositoryStore.maxBytesPerUser = kShareBytes;
    }
    // A small repository, and a user's share of most of it, for one user to fill quickly.
    static constexpr int kRepositoryMiB = 1;
    static constexpr qint64 kShareBytes = 768 * 1024;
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

// One user registers entries until she is refused at her share: the owner's room is still
// registered and joined, also after a restart, where her share is what she holds.
TEST_F(RoomRepositoryRestart, OneUserFillingHerShareLeavesTheOwnersRoomItsPlace) {
    usePersonalLogins();
    RoomIntruder carol = intruder();
    // Entries of some 60 KB each, then small ones for what is left, of rooms of their own; the
    // refusal.
    const auto fill = [&carol](const QString& prefix) {
        QString answer;
        for (const int padding : {30000, 0}) {
            for (int i = 0; i < 1000; ++i) {
                const QString uid = QStringLiteral("%1%2-%3").arg(prefix).arg(padding).arg(i);
                answer = carol.registerEntry(uid, carolsAddress(), {}, padding, uid);
                if (answer != uid) {
                    break;
                }
            }
        }
        return answer;
    };
    EXPECT_EQ(fill("filler-"), RepositoryService::kReasonShareFull);

    Member& anna = member("anna");
    anna.enter("lobby", "keepalive 500");
    ASSERT_TRUE(anna.waitForCallback("join"));
    EXPECT_EQ(anna.ask("private 0", "private"), "private 0");
    Member& bob = member("bob");
    bob.enter("lobby");
    EXPECT_TRUE(bob.waitForCallback("join"));
    EXPECT_TRUE(anna.waitForMembers({anna.address(), bob.address()}));

    restartAfter(0s);
    const int renewals = renewals_.load();
    EXPECT_EQ(fill("more-"), RepositoryService::kReasonShareFull);
    ASSERT_TRUE(waitForRenewalAfter(renewals)) << "the owner's keep-alive";
    Member& dave = member("dave");
    dave.enter("lobby");
    EXPECT_TRUE(dave.waitForCallback("join"));
    EXPECT_TRUE(anna.waitForMembers({anna.address(), bob.address(), dave.address()}));
}

} // namespace
