// A repository entry's uid after the entry went, and its lease across a restart: the uid stays its
// registrant's for the grace, in memory and across a restart, and the server's downtime ends no
// lease.
#include "discovery/DiscoveryUtils.h"
#include "server/store/MemoryRepositoryStore.h"
#include "server/store/SqliteDatabase.h"
#include "server/store/SqliteRepositoryStore.h"
#include "tests/server/RepositoryFileFixture.h"
#include "tests/support/QtPrinters.h"

#include <gtest/gtest.h>

namespace tavmesh::server {
namespace {

using namespace std::chrono_literals;
using Result = RepositoryStore::RegisterResult;
using Removal = RepositoryStore::UnregisterResult;
constexpr auto kGrace = RepositoryStore::kUidGrace;

std::shared_ptr<ResourceDescription> room(const QString& uid, qint32 version = 0) {
    auto description = ResourceDescription::create();
    description->setUid(uid);
    description->setResName(QStringLiteral("lobby"));
    description->setResType(QStringLiteral("Sondrel"));
    description->setVersion(version);
    return description;
}

QStringList uids(const ResourceDescriptionList& list) {
    QStringList out;
    for (const auto& description : list) {
        out << description->uid();
    }
    return out;
}

const ResourceDescriptionList kAll{ResourceDescription::create()};

// However the entry goes, its uid is its registrant's for the grace from then: after its lease ran
// out, counted from the end of the lease; after a removal, from the removal.
TEST(RepositoryUidGraceTest, TheUidOfAGoneEntryStaysItsRegistrantsForTheGrace) {
    enum class Gone { LeaseRanOut, Removed, RemovedWithTheOwnersOthers };
    const struct {
        const char* what;
        Gone how;
    } cases[] = {{"its lease ran out", Gone::LeaseRanOut},
                 {"its registrant removed it", Gone::Removed},
                 {"its registrant removed all of theirs", Gone::RemovedWithTheOwnersOthers}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const MemoryRepositoryStore::TimePoint start{1h};
        MemoryRepositoryStore::TimePoint now = start;
        MemoryRepositoryStore store([&] { return now; });
        ASSERT_EQ(store.registerEntry("S", room("room"), "ann", 60s, false), Result::Stored);
        ASSERT_EQ(store.registerEntry("S", room("other"), "ann", 60s, false), Result::Stored);
        MemoryRepositoryStore::TimePoint goneAt = start + 60s;
        now = start + 30s;
        if (c.how == Gone::Removed) {
            ASSERT_EQ(store.unregisterSingle("S", "room", "ann"), Removal::Removed);
            goneAt = now;
        } else if (c.how == Gone::RemovedWithTheOwnersOthers) {
            ASSERT_EQ(store.unregisterOwner("S", "ann"), 2);
            goneAt = now;
        }
        now = goneAt + 1ms;
        EXPECT_EQ(store.count("S"), c.how == Gone::Removed ? 1 : 0) << "the entry itself is gone";
        EXPECT_EQ(store.registerEntry("S", room("room"), "bob", 60s, false), Result::NotRegistrant);
        EXPECT_EQ(store.unregisterSingle("S", "room", "bob"), Removal::Missing);
        EXPECT_EQ(store.registerEntry("T", room("room"), "bob", 60s, false), Result::Stored)
            << "kept in its own store only";
        now = goneAt + kGrace;
        EXPECT_EQ(store.registerEntry("S", room("room"), "bob", 60s, true), Result::NotRegistrant)
            << "through the whole grace";
        now += 1ms;
        EXPECT_EQ(store.registerEntry("S", room("room"), "bob", 60s, true), Result::Stored);
    }
}

// The registrant takes its kept uid back at any time, any version; the keeping's bytes then go.
TEST(RepositoryUidGraceTest, ItsRegistrantTakesTheUidBack) {
    MemoryRepositoryStore::TimePoint now{1h};
    MemoryRepositoryStore store([&] { return now; });
    ASSERT_EQ(store.registerEntry("S", room("room", 5), "ann", 60s, false), Result::Stored);
    const qint64 entryBytes = store.storedBytes();
    ASSERT_EQ(store.unregisterSingle("S", "room", "ann"), Removal::Removed);
    EXPECT_EQ(store.storedBytes(), MemoryRepositoryStore::graceBytes("S", "room", "ann"));
    now += 5h;
    EXPECT_EQ(store.registerEntry("S", room("room", 1), "ann", 60s, true), Result::Stored);
    EXPECT_EQ(store.storedBytes(), entryBytes);
    EXPECT_EQ(uids(store.discover("S", kAll)), QStringList{"room"});
    EXPECT_EQ(store.registerEntry("S", room("room", 9), "bob", 60s, false), Result::NotRegistrant);

    // A uid put back from elsewhere is kept for the time it has left, unless its entry lives.
    store.restoreGrace("S", "room", "bob", 10min);
    EXPECT_EQ(uids(store.discover("S", kAll)), QStringList{"room"}) << "the live entry comes first";
    store.restoreGrace("S", "hall", "bob", 10min);
    EXPECT_EQ(store.registerEntry("S", room("hall"), "ann", 60s, false), Result::NotRegistrant);
    now += 10min + 1ms;
    EXPECT_EQ(store.registerEntry("S", room("hall"), "ann", 60s, false), Result::Stored);
}

class RepositoryLeaseRestartTest : public test::RepositoryFileFixture {};

// Down for longer than the lease: the entry is back with its registrant for its lease from the
// start, for its owner's keep-alive to renew. Left alone it goes then, its uid kept, and a later
// start does not bring it back.
TEST_F(RepositoryLeaseRestartTest, AnEntryWhoseLeaseRanOutWhileTheServerWasDownIsBackForItsLease) {
    ASSERT_EQ(open()->registerEntry("UserStore", room("room"), "ann", 120s, false), Result::Stored);
    wall += 125s;
    auto store = open();
    EXPECT_EQ(uids(store->discover("UserStore", kAll)), QStringList{"room"});
    EXPECT_EQ(store->registerEntry("UserStore", room("room"), "bob", 120s, false), Result::NotRegistrant);
    advance(120s);
    EXPECT_EQ(store->count("UserStore"), 1);
    advance(1ms);
    EXPECT_EQ(store->count("UserStore"), 0);
    store.reset();
    wall += 1h;
    store = open();
    EXPECT_EQ(store->count("UserStore"), 0) << "it ran out while the server ran";
    EXPECT_EQ(store->registerEntry("UserStore", room("room"), "bob", 120s, false), Result::NotRegistrant);
    EXPECT_EQ(store->registerEntry("UserStore", room("room"), "ann", 120s, false), Result::Stored);

    // Renewed, it has its lease from the renewal at the next start.
    advance(100s);
    ASSERT_EQ(store->registerEntry("UserStore", room("room", 1), "ann", 30s, false), Result::Stored);
    store.reset();
    wall += 1min;
    store = open();
    advance(30s);
    EXPECT_EQ(store->count("UserStore"), 1);
    advance(1ms);
    EXPECT_EQ(store->count("UserStore"), 0);
}

// Kept uids are written with the changes and read back at the start until their grace ends,
// whether their entry was removed or ran out; the start forgets nothing the grace still covers.
TEST_F(RepositoryLeaseRestartTest, KeptUidsHoldAcrossARestart) {
    {
        auto store = open();
        ASSERT_EQ(store->registerEntry("UserStore", room("removed"), "ann", 60s, false), Result::Stored);
        ASSERT_EQ(store->registerEntry("UserStore", room("lapsed"), "ann", 60s, false), Result::Stored);
        ASSERT_EQ(store->registerEntry("NamingStore", room("owned"), "ann", 60s, false), Result::Stored);
        ASSERT_EQ(store->registerEntry("UserStore", room("live"), "ann", 1h, false), Result::Stored);
        ASSERT_EQ(store->unregisterSingle("UserStore", "removed", "ann"), Removal::Removed);
        ASSERT_EQ(store->unregisterOwner("NamingStore", "ann"), 1);
        advance(61s);
        EXPECT_EQ(store->count("UserStore"), 1);
    }
    wall += 2h;
    {
        auto store = open();
        EXPECT_EQ(uids(store->discover("UserStore", kAll)), QStringList{"live"});
        for (const char* uid : {"removed", "lapsed", "live"}) {
            EXPECT_EQ(store->registerEntry("UserStore", room(uid), "bob", 60s, false), Result::NotRegistrant)
                << uid;
        }
        EXPECT_EQ(store->registerEntry("NamingStore", room("owned"), "bob", 60s, false),
                  Result::NotRegistrant);
        EXPECT_EQ(store->registerEntry("UserStore", room("removed"), "ann", 60s, false), Result::Stored);
    }
    // Past the grace of the others, counted from their going.
    wall += kGrace;
    auto store = open();
    EXPECT_EQ(store->registerEntry("UserStore", room("lapsed"), "bob", 60s, false), Result::Stored);
    EXPECT_EQ(store->registerEntry("NamingStore", room("owned"), "bob", 60s, false), Result::Stored);
    EXPECT_EQ(store->registerEntry("UserStore", room("removed"), "bob", 60s, false), Result::NotRegistrant)
        << "ann's entry again, back for its lease";
}

// A file written before leases were kept: its rows read back, those past their end only keep their
// uids, and the store writes to it as to a new one.
TEST_F(RepositoryLeaseRestartTest, AFileWithoutItsLeasesIsCarriedOn) {
    {
        const QStringList before = {QStringLiteral(
            "CREATE TABLE repository_entries (position INTEGER PRIMARY KEY, store_id TEXT NOT NULL, "
            "uid TEXT NOT NULL, registrant TEXT NOT NULL, description TEXT NOT NULL, "
            "expires_ms INTEGER NOT NULL, UNIQUE (store_id, uid))")};
        auto database = SqliteDatabase::open(path(), before);
        ASSERT_TRUE(database);
        const auto lock = database->lock();
        const qint64 now =
            std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
        const char* insert =
            "INSERT INTO repository_entries (store_id, uid, registrant, description, expires_ms) "
            "VALUES (?, ?, ?, ?, ?)";
        for (const auto& [uid, expires] : {std::pair{"live", now + 60000}, std::pair{"past", now - 1000}}) {
            ASSERT_TRUE(database->run(insert, QStringLiteral("UserStore"), QString::fromLatin1(uid),
                                      QStringLiteral("ann"), DiscoveryUtils::resourceToXmlString(*room(uid)),
                                      expires));
        }
    }
    auto store = open();
    EXPECT_EQ(uids(store->discover("UserStore", kAll)), QStringList{"live"});
    EXPECT_EQ(store->registerEntry("UserStore", room("past"), "bob", 60s, false), Result::NotRegistrant);
    ASSERT_EQ(store->registerEntry("UserStore", room("new"), "ann", 60s, false), Result::Stored);
    store.reset();
    wall += 5min;
    EXPECT_EQ(uids(open()->discover("UserStore", kAll)), QStringList{"new"})
        << "the old row's lease is unknown";
}

} // namespace
} // namespace tavmesh::server
