#include "server/store/SqliteRepositoryStore.h"

#include "discovery/DiscoveryUtils.h"
#include "discovery/NetDiscoveryRemote.h"
#include "platform/log/LogSink.h"
#include "server/ServerServices.h"
#include "server/login/SessionAuthority.h"
#include "server/store/RepositoryRowParser.h"
#include "server/store/SqliteDatabase.h"
#include "tests/server/RepositoryFileFixture.h"
#include "tests/server/ServerFixture.h"
#include "tests/support/FakeAuthentication.h"
#include "tests/support/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace tavmesh::server {
namespace {

using namespace std::chrono_literals;
using Result = RepositoryStore::RegisterResult;
using Removal = RepositoryStore::UnregisterResult;

std::shared_ptr<ResourceDescription> entry(const QString& uid, qint32 version = 0) {
    auto description = ResourceDescription::create();
    description->setUid(uid);
    description->setResName(QStringLiteral("room ") + uid);
    description->setResType(QStringLiteral("Sondrel"));
    description->setOwner(QStringLiteral("tavurl://dev-1:ann@example.org/sondrel/") + uid +
                          "/localReceiver/");
    description->setVersion(version);
    description->addParam(ResourceParam::create(QStringLiteral("member"), QStringLiteral("\u00e9<&>\"")),
                          false);
    return description;
}

QStringList uids(const ResourceDescriptionList& list) {
    QStringList out;
    for (const auto& description : list) {
        out << description->uid() + QLatin1Char('@') + QString::number(description->version());
    }
    return out;
}

class SqliteRepositoryStoreTest : public test::RepositoryFileFixture {
protected:
    const ResourceDescriptionList all{ResourceDescription::create()};
};

// A restart keeps the entries in their order, with their registrants and at least their leases
// from the start, also those whose lease ran out while the server was down; what was removed is
// not back.
TEST_F(SqliteRepositoryStoreTest, ARestartKeepsTheLiveEntriesAsTheyWere) {
    {
        auto store = open();
        ASSERT_NE(dynamic_cast<SqliteRepositoryStore*>(store.get()), nullptr);
        ASSERT_EQ(store->registerEntry("UserStore", entry("a"), "ann", 60s, false), Result::Stored);
        store->registerEntry("UserStore", entry("b"), "bob", 10s, false);
        store->registerEntry("UserStore", entry("c"), "ann", 100s, false);
        store->registerEntry("UserStore", entry("d"), "bob", 100s, false);
        store->registerEntry("NamingStore", entry("a"), "bob", 100s, false);
        ASSERT_EQ(store->registerEntry("UserStore", entry("a", 2), "ann", 60s, true), Result::Stored);
        EXPECT_EQ(store->registerEntry("UserStore", entry("a", 9), "bob", 60s, false), Result::NotRegistrant);
        EXPECT_EQ(store->registerEntry("UserStore", entry("a", 1), "ann", 60s, true),
                  Result::VersionNotNewer);
        ASSERT_EQ(store->unregisterSingle("UserStore", "d", "bob"), Removal::Removed);
        EXPECT_EQ(uids(store->discover("UserStore", all)), (QStringList{"b@0", "c@0", "a@2"}));
    }
    wall += 20s;
    auto store = open();
    const auto found = store->discover("UserStore", all);
    EXPECT_EQ(uids(found), (QStringList{"b@0", "c@0", "a@2"}))
        << "b's lease ran out while the server was down: it has it once more";
    ASSERT_EQ(found.size(), 3);
    EXPECT_TRUE(found.at(2)->isEqual(*entry("a", 2))) << "the description reads back whole";
    EXPECT_EQ(uids(store->discover("NamingStore", all)), QStringList{"a@0"});
    EXPECT_EQ(store->unregisterSingle("UserStore", "a", "bob"), Removal::NotRegistrant) << "registrant kept";
    // From the start each has its lease again: b 10 s, a 60 s (it had 40 s left), c 100 s.
    advance(10s);
    EXPECT_EQ(store->count("UserStore"), 3);
    advance(1s);
    EXPECT_EQ(uids(store->discover("UserStore", all)), (QStringList{"c@0", "a@2"}));
    advance(50s);
    EXPECT_EQ(uids(store->discover("UserStore", all)), QStringList{"c@0"});
    EXPECT_EQ(store->unregisterOwner("NamingStore", "bob"), 1);
    store.reset();
    store = open();
    EXPECT_EQ(uids(store->discover("UserStore", all)), QStringList{"c@0"});
    EXPECT_EQ(store->count("NamingStore"), 0);
    EXPECT_EQ(store->registerEntry("UserStore", entry("c", 1), "bob", 60s, false), Result::NotRegistrant);
}

// Changes racing on the same uids from several threads leave the file as they leave the memory.
TEST_F(SqliteRepositoryStoreTest, ConcurrentChangesReachTheFileInTheirOrder) {
    QStringList before;
    {
        auto store = open();
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&store, t] {
                for (int i = 0; i < 200; ++i) {
                    const QString uid = QString::number(i % 8);
                    if (i % 5 == 4) {
                        store->unregisterSingle("UserStore", uid, "ann");
                    } else {
                        store->registerEntry("UserStore", entry(uid, t * 1000 + i), "ann", 60s, false);
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        before = uids(store->discover("UserStore", all));
    }
    EXPECT_FALSE(before.isEmpty());
    EXPECT_EQ(uids(open()->discover("UserStore", all)), before);
}

// A file of many batches of rows, parsed beside the load, is put back in its order; the rows that
// do not read (text that is no description, a description of another uid) are left out, wherever
// they are, and what came back is found by its keys.
TEST_F(SqliteRepositoryStoreTest, AFileOfManyRowsComesBackInItsOrder) {
    constexpr int kRows = int(RepositoryRowParser::kBatchRows) * 20 + 7;
    const auto uidOf = [](int i) { return QStringLiteral("e%1").arg(i); };
    {
        auto store = open();
        for (int i = 0; i < kRows; ++i) {
            ASSERT_EQ(store->registerEntry("UserStore", entry(uidOf(i)), QStringLiteral("user%1").arg(i % 64),
                                           600s, false),
                      Result::Stored);
        }
    }
    const std::vector<int> spoiled = {0, 255, 256, 3000, kRows - 1};
    {
        auto database = SqliteDatabase::open(path(), {});
        ASSERT_TRUE(database);
        const auto lock = database->lock();
        for (const int i : spoiled) {
            const QString text = i % 2 == 0 ? QStringLiteral("<no description")
                                            : DiscoveryUtils::resourceToXmlString(*entry("other"));
            ASSERT_TRUE(
                database->run("UPDATE repository_entries SET description = ? WHERE uid = ?", text, uidOf(i)));
        }
    }
    QStringList expected;
    for (int i = 0; i < kRows; ++i) {
        if (std::find(spoiled.begin(), spoiled.end(), i) == spoiled.end()) {
            expected << uidOf(i) + QStringLiteral("@0");
        }
    }
    auto store = open();
    EXPECT_EQ(uids(store->discover("UserStore", all)), expected);
    auto byName = ResourceDescription::create();
    byName->setResName(QStringLiteral("room e2999"));
    EXPECT_EQ(uids(store->discover("UserStore", {byName})), QStringList{"e2999@0"});
    EXPECT_EQ(store->count("UserStore"), kRows - int(spoiled.size()));
}

TEST_F(SqliteRepositoryStoreTest, NoFileAtAllLeavesTheMemoryStore) {
    // A folder that cannot hold the file: neither it nor a new one can be made.
    QFile blocker(QDir(dir.path()).filePath("blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    TavLogger::setDefaultLevel(QStringLiteral("ERROR"));
    platform::LogCapture capture;
    auto store = SqliteRepositoryStore::open(QDir(dir.path()).filePath("blocker/repository.sqlite"),
                                             std::make_shared<MemoryRepositoryStore>());
    ASSERT_TRUE(store);
    EXPECT_NE(dynamic_cast<MemoryRepositoryStore*>(store.get()), nullptr);
    EXPECT_TRUE(capture.contains(QStringLiteral("kept in memory only")));
    EXPECT_EQ(store->registerEntry("UserStore", entry("a"), "ann", 60s, false), Result::Stored);
}

} // namespace
} // namespace tavmesh::server

namespace tavmesh::test {
namespace {

// tavmesh-server as the program runs it, restarted on its data folder.
class RepositoryRestartTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Before the loggers are made: the test reads the repository's error lines.
        TavLogger::setDefaultLevel(QStringLiteral("ERROR"));
        FakeAuthentication::install([this](const QString&) { return session; });
        start();
        session = server::SessionAuthority::create(fixture.config().dataDir)->issue(ServerFixture::kLogin);
    }
    void start() {
        server.reset();
        server = server::TavmeshServer::create(fixture.config());
        ASSERT_TRUE(server);
        ASSERT_TRUE(server::ServerServices::install(*server, fixture.config()).repository);
        ASSERT_TRUE(server->start());
        remote = std::make_unique<NetDiscoveryRemote>();
        remote->setRemoteRepositoryURL(
            QStringLiteral("http://127.0.0.1:%1/repository").arg(server->httpPort()));
    }
    QStringList found() {
        QStringList out;
        for (const auto& description :
             remote->discoverInStore("UserStore", all).value_or(ResourceDescriptionList())) {
            out << description->uid();
        }
        return out;
    }
    QString file() {
        return QDir(fixture.config().dataDir)
            .filePath(QString::fromLatin1(server::SqliteRepositoryStore::kFileName));
    }

    ServerFixture fixture;
    std::unique_ptr<server::TavmeshServer> server;
    std::unique_ptr<NetDiscoveryRemote> remote;
    QString session;
    const ResourceDescriptionList all{ResourceDescription::create()};
};

std::shared_ptr<ResourceDescription> room(const QString& uid) {
    auto description = ResourceDescription::create();
    description->setUid(uid);
    description->setResName(uid);
    description->setResType(QStringLiteral("Sondrel"));
    return description;
}

TEST_F(RepositoryRestartTest, TheRoomsEntriesAreFoundAfterARestart) {
    ASSERT_EQ(remote->registerInStore("UserStore", room("lobby"), 600, false), QStringLiteral("lobby"));
    ASSERT_EQ(remote->registerInStore("UserStore", room("hall"), 600, false), QStringLiteral("hall"));
    ASSERT_TRUE(remote->unregisterInStore("UserStore", "hall"));
    start();
    EXPECT_EQ(found(), QStringList{"lobby"});
    EXPECT_EQ(remote->registerInStore("UserStore", room("hall"), 600, false), QStringLiteral("hall"));
    start();
    EXPECT_EQ(found(), (QStringList{"lobby", "hall"}));
}

TEST_F(RepositoryRestartTest, AnUnreadableFileIsMovedAsideAndTheServerStartsEmpty) {
    ASSERT_EQ(remote->registerInStore("UserStore", room("lobby"), 600, false), QStringLiteral("lobby"));
    server.reset();
    {
        QFile spoilt(file());
        ASSERT_TRUE(spoilt.open(QIODevice::WriteOnly));
        spoilt.write(QByteArray(4096, '\x5a'));
    }
    platform::LogCapture capture;
    start();
    EXPECT_TRUE(capture.contains(QStringLiteral("moved to"))) << capture.lines().join('\n').toStdString();
    EXPECT_EQ(found(), QStringList());
    const QStringList aside = QDir(fixture.config().dataDir)
                                  .entryList({QString::fromLatin1(server::SqliteRepositoryStore::kFileName) +
                                              QStringLiteral(".unreadable-*")},
                                             QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    ASSERT_EQ(remote->registerInStore("UserStore", room("hall"), 600, false), QStringLiteral("hall"));
    start();
    EXPECT_EQ(found(), QStringList{"hall"});
}

} // namespace
} // namespace tavmesh::test
