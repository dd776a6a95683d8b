// Each user's share of the repository: one user reaches its own share long before the totals, and
// what a user holds up to its reserve is never refused for what the others filled, also after a
// restart.
#include "discovery/DiscoveryUtils.h"
#include "discovery/ResourceDescriptionXMLParser.h"
#include "server/repository/RepositoryService.h"
#include "server/store/MemoryRepositoryStore.h"
#include "server/store/SqliteRepositoryStore.h"
#include "tests/support/QtPrinters.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace tavmesh::server {
namespace {

using namespace std::chrono_literals;
using Result = RepositoryStore::RegisterResult;

// An entry that takes about that many bytes.
std::shared_ptr<ResourceDescription> sized(const QString& uid, qint64 bytes) {
    auto description = ResourceDescription::create();
    description->setUid(uid);
    description->setResName(QStringLiteral("lobby"));
    description->setResType(QStringLiteral("Sondrel"));
    description->addParam(
        ResourceParam::create(QStringLiteral("pad"), QString(int(bytes / 2), QLatin1Char('p'))), false);
    return description;
}

// Registers entries of that size as the user until one is refused; the refusal.
Result fill(RepositoryStore& store, const QString& storeId, const QString& user, qint64 bytes,
            std::chrono::seconds lease = 1h) {
    for (int i = 0; i < 100000; ++i) {
        const Result result =
            store.registerEntry(storeId, sized(user + QString::number(i), bytes), user, lease, false);
        if (result != Result::Stored) {
            return result;
        }
    }
    return Result::Stored;
}

TEST(RepositoryShareTest, AUserIsRefusedAtItsShareAndTheOthersAreNot) {
    MemoryRepositoryStore::TimePoint now{1h};
    MemoryRepositoryLimits limits;
    limits.maxBytesPerUser = 1024 * 1024;
    limits.reservedBytesPerUser = 64 * 1024;
    MemoryRepositoryStore store([&] { return now; }, limits);
    EXPECT_EQ(fill(store, "S", "carol", 50000, 10s), Result::ShareFull);
    EXPECT_LE(store.storedBytes(), limits.maxBytesPerUser);
    EXPECT_GT(store.storedBytes(), limits.maxBytesPerUser - 60000);
    EXPECT_EQ(store.registerEntry("S", sized("carol0", 50000), "carol", 10s, false), Result::Stored)
        << "a renewal of the same size fits";
    EXPECT_EQ(store.registerEntry("S", sized("carol0", 200000), "carol", 10s, false), Result::ShareFull)
        << "one that grows past the share does not";
    EXPECT_EQ(store.registerEntry("S", sized("room", 50000), "anna", 1h, false), Result::Stored);

    // Her entries that ran out count no more, wherever she asks next (their kept uids still do).
    now += 11s;
    EXPECT_EQ(store.registerEntry("T", sized("carol-new", 50000), "carol", 10s, false), Result::Stored);

    // Her share of the stores.
    for (int i = 0; i < limits.maxStoresPerUser - 1; ++i) {
        ASSERT_EQ(store.registerEntry(QStringLiteral("store%1").arg(i), sized("x", 100), "carol", 1h, false),
                  Result::Stored);
    }
    EXPECT_EQ(store.registerEntry("one-more", sized("x", 100), "carol", 1h, false), Result::ShareFull);
    EXPECT_EQ(store.registerEntry("store0", sized("y", 100), "carol", 1h, false), Result::Stored)
        << "in a store she holds entries in";
    EXPECT_EQ(store.registerEntry("one-more", sized("x", 100), "anna", 1h, false), Result::Stored);
}

// Whichever total the others filled, a user's room entry within its reserve is stored; past the
// reserve the totals hold for it as for anyone.
TEST(RepositoryShareTest, WhatOthersFilledNeverRefusesAUsersReserve) {
    MemoryRepositoryLimits limits;
    limits.maxStores = 4;
    limits.maxEntriesPerStore = 600;
    limits.maxBytes = 2 * 1024 * 1024;
    limits.reservedBytesPerUser = 256 * 1024;
    const struct {
        const char* what;
        // The others' entries: their size, and their store (null: a new one each).
        qint64 bytes;
        const char* store;
        // Where anna's entry past her reserve goes.
        const char* pastReserve;
    } cases[] = {{"the bytes", 40000, "UserStore", "UserStore"},
                 {"the entries of the room's store", 1000, "UserStore", "UserStore"},
                 {"the stores", 100000, nullptr, "another"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryRepositoryStore store({}, limits);
        // Other users register until the totals refuse them.
        Result refusal = Result::Stored;
        for (int u = 0; u < 20 && refusal != Result::Full; ++u) {
            const QString user = QStringLiteral("user%1").arg(u);
            refusal = Result::Stored;
            for (int i = 0; refusal == Result::Stored; ++i) {
                const QString uid = QStringLiteral("%1-%2").arg(user).arg(i);
                refusal = store.registerEntry(c.store ? QString::fromLatin1(c.store) : uid,
                                              sized(uid, c.bytes), user, 1h, false);
            }
        }
        ASSERT_EQ(refusal, Result::Full);
        EXPECT_EQ(store.registerEntry("UserStore", sized("annas-room", 100000), "anna", 1h, false),
                  Result::Stored);
        EXPECT_EQ(store.registerEntry("UserStore", sized("annas-room", 200000), "anna", 1h, false),
                  Result::Stored)
            << "renewed larger, still within";
        EXPECT_EQ(store.registerEntry(c.pastReserve, sized("annas-hall", 100000), "anna", 1h, false),
                  Result::Full)
            << "past her reserve";
    }
}

// The reserve holds a room's entry at the largest description the servlet takes: members'
// addresses with their user names, read from the XML text as the servlet reads it.
TEST(RepositoryShareTest, TheLargestRoomEntryFitsTheReserve) {
    auto room = ResourceDescription::create();
    room->setUid(QStringLiteral("4f1c2a9e-6b1d-4c3e-9a57-0d8e2b7c6f31"));
    room->setResName(QStringLiteral("lobby"));
    room->setResType(QStringLiteral("Sondrel"));
    room->setOwner(QStringLiteral("tavurl://dev-anna:anna@rooms.example.org/sondrel/lobby/localReceiver/"));
    QByteArray text;
    for (int m = 0;; ++m) {
        const QString user = QStringLiteral("member%1@rooms.example.org").arg(m);
        room->addParam(
            ResourceParam::create(
                QStringLiteral("tavurl://dev-%1:%2/sondrel/lobby/localReceiver/").arg(m).arg(user), user),
            false);
        const QByteArray more = DiscoveryUtils::resourceToXmlString(*room).toUtf8();
        if (more.size() > RepositoryService::kMaxDescriptionBytes) {
            break;
        }
        text = more;
    }
    ResourceDescriptionXMLParser parser;
    const auto largest = parser.loadResourceDescriptionFromXML(text);
    ASSERT_TRUE(largest);
    EXPECT_GT(largest->params().size(), 300);
    EXPECT_LE(MemoryRepositoryStore::entryBytes(*largest, QStringLiteral("anna@rooms.example.org")),
              MemoryRepositoryLimits::kDefaultReservedBytesPerUser);
}

// A restart loads the others' entries first, in their order: the owner's room entry still finds
// its place, and each user's share is what it holds, as before the restart.
TEST(RepositoryShareTest, SharesAndReservesHoldAcrossARestart) {
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath(QString::fromLatin1(SqliteRepositoryStore::kFileName));
    MemoryRepositoryLimits limits;
    limits.maxBytes = 1024 * 1024;
    limits.maxBytesPerUser = 768 * 1024;
    limits.reservedBytesPerUser = 128 * 1024;
    const auto open = [&] {
        return SqliteRepositoryStore::open(
            path, std::make_shared<MemoryRepositoryStore>(MemoryRepositoryStore::Clock(), limits));
    };
    {
        auto store = open();
        EXPECT_EQ(fill(*store, "UserStore", "carol", 40000), Result::ShareFull);
        EXPECT_EQ(fill(*store, "UserStore", "dave", 40000), Result::Full);
        ASSERT_EQ(store->registerEntry("UserStore", sized("room", 60000), "anna", 1h, false), Result::Stored);
    }
    auto store = open();
    const ResourceDescriptionList found = store->discover("UserStore", {ResourceDescription::create()});
    ASSERT_FALSE(found.isEmpty());
    EXPECT_EQ(found.last()->uid(), QStringLiteral("room"));
    EXPECT_EQ(store->registerEntry("UserStore", sized("room", 60000), "anna", 1h, false), Result::Stored);
    EXPECT_EQ(store->registerEntry("UserStore", sized("carol-more", 40000), "carol", 1h, false),
              Result::ShareFull);
}

} // namespace
} // namespace tavmesh::server
