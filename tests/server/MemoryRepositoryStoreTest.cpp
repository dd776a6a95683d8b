#include "server/store/MemoryRepositoryStore.h"

#include "discovery/DiscoveryUtils.h"
#include "discovery/ResourceDescriptionXMLParser.h"
#include "server/store/MemoryRepositoryRestore.h"

#include "tests/support/HeapInUse.h"

#include <gtest/gtest.h>
#include <vector>

namespace tavmesh::server {
namespace {

using namespace std::chrono_literals;
using Result = RepositoryStore::RegisterResult;
using Removal = RepositoryStore::UnregisterResult;

using test::heapInUse;

// How far above the measured heap the count may be. A sanitizer's allocator counts only the bytes
// asked for, without the C library's block headers and rounding that the count allows for.
#if defined(TAVMESH_SANITIZER_ALLOCATOR)
constexpr qint64 kSlackDivisor = 2;
#else
constexpr qint64 kSlackDivisor = 4;
#endif

std::shared_ptr<ResourceDescription> entry(const QString& uid, const QString& name, qint32 version = 0) {
    auto description = ResourceDescription::create();
    description->setUid(uid);
    description->setResName(name);
    description->setResType(QStringLiteral("Sondrel"));
    description->setVersion(version);
    return description;
}

std::shared_ptr<ResourceDescription> byName(const QString& pattern) {
    auto request = ResourceDescription::create();
    request->setResName(pattern);
    return request;
}

QStringList uids(const ResourceDescriptionList& list) {
    QStringList out;
    for (const auto& description : list) {
        out << description->uid() + QLatin1Char('@') + QString::number(description->version());
    }
    return out;
}

class MemoryRepositoryStoreTest : public ::testing::Test {
protected:
    MemoryRepositoryStore::TimePoint now{std::chrono::hours(1)};
    MemoryRepositoryStore store{[this] { return now; }};
    const ResourceDescriptionList all{byName({})};
};

TEST_F(MemoryRepositoryStoreTest, ReplacementMovesToTheEndAndStoresAreApart) {
    EXPECT_EQ(store.registerEntry("S", entry("a", "room1"), "u", 60s, false), Result::Stored);
    EXPECT_EQ(store.registerEntry("S", entry("b", "room2"), "u", 60s, false), Result::Stored);
    EXPECT_EQ(store.registerEntry("T", entry("a", "other"), "u", 60s, false), Result::Stored);
    EXPECT_EQ(store.registerEntry("S", entry("a", "room1", 3), "u", 60s, false), Result::Stored);
    EXPECT_EQ(uids(store.discover("S", all)), (QStringList{"b@0", "a@3"}));
    EXPECT_EQ(uids(store.discover("T", all)), QStringList{"a@0"});
    EXPECT_TRUE(store.discover("none", all).isEmpty());
}

TEST_F(MemoryRepositoryStoreTest, VersionCheckRefusesWhatIsNotNewer) {
    struct Case {
        qint32 held;
        qint32 offered;
        bool check;
        Result result;
    };
    const Case cases[] = {
        {4, 5, true, Result::Stored},          {4, 4, true, Result::VersionNotNewer},
        {4, 3, true, Result::VersionNotNewer}, {4, 3, false, Result::Stored},
        {4, 4, false, Result::Stored},
    };
    for (const Case& c : cases) {
        MemoryRepositoryStore fresh;
        ASSERT_EQ(fresh.registerEntry("S", entry("x", "r", c.held), "u", 60s, false), Result::Stored);
        EXPECT_EQ(fresh.registerEntry("S", entry("x", "r", c.offered), "u", 60s, c.check), c.result)
            << c.held << " " << c.offered << " " << c.check;
        const qint32 kept = c.result == Result::Stored ? c.offered : c.held;
        EXPECT_EQ(uids(fresh.discover("S", all)), QStringList{"x@" + QString::number(kept)});
    }
    // Nothing held: any version is taken, also with the check.
    EXPECT_EQ(store.registerEntry("S", entry("y", "r", 0), "u", 60s, true), Result::Stored);
}

TEST_F(MemoryRepositoryStoreTest, EntriesLiveThroughTheirLeaseFromEachRegistration) {
    store.registerEntry("S", entry("short", "r"), "u", 10s, false);
    store.registerEntry("S", entry("long", "r"), "u", 100s, false);
    now += 10s;
    EXPECT_EQ(store.count("S"), 2);
    now += 1ms;
    EXPECT_EQ(uids(store.discover("S", all)), QStringList{"long@0"});
    // A renewal restarts the lease.
    now += 50s;
    store.registerEntry("S", entry("long", "r"), "u", 100s, false);
    now += 99s;
    EXPECT_EQ(store.count("S"), 1);
    now += 2s;
    EXPECT_EQ(store.count("S"), 0);
    // An expired entry no longer holds its version.
    store.registerEntry("S", entry("v", "r", 9), "u", 1s, false);
    now += 2s;
    EXPECT_EQ(store.registerEntry("S", entry("v", "r", 1), "u", 1s, true), Result::Stored);
    EXPECT_EQ(store.unregisterSingle("S", "long", "u"), Removal::Missing);
}

TEST_F(MemoryRepositoryStoreTest, DiscoveryAnswersEachMatchOnceInStoreOrder) {
    store.registerEntry("S", entry("1", "alpha"), "u", 60s, false);
    store.registerEntry("S", entry("2", "beta"), "u", 60s, false);
    store.registerEntry("S", entry("3", "alpine"), "u", 60s, false);
    store.registerEntry("S", entry("4", "gamma"), "u", 60s, false);
    // "3" answers both templates, yet comes once, and the order is the store's, not the templates'.
    const ResourceDescriptionList templates{byName("gamma"), byName("*alp"), byName("alpine")};
    EXPECT_EQ(uids(store.discover("S", templates)), (QStringList{"1@0", "3@0", "4@0"}));
    EXPECT_TRUE(store.discover("S", {byName("delta")}).isEmpty());
    EXPECT_TRUE(store.discover("S", {}).isEmpty());
}

TEST_F(MemoryRepositoryStoreTest, RemovalsByUidAndByOwner) {
    store.registerEntry("S", entry("1", "r"), "ann", 60s, false);
    store.registerEntry("S", entry("2", "r"), "bob", 60s, false);
    store.registerEntry("S", entry("3", "r"), "ann", 60s, false);
    store.registerEntry("T", entry("4", "r"), "ann", 60s, false);
    EXPECT_EQ(store.unregisterSingle("S", "2", "bob"), Removal::Removed);
    EXPECT_EQ(store.unregisterSingle("S", "2", "bob"), Removal::Missing);
    EXPECT_EQ(store.unregisterSingle("T", "1", "ann"), Removal::Missing);
    store.registerEntry("S", entry("5", "r"), "bob", 60s, false);
    EXPECT_EQ(store.unregisterOwner("S", "ann"), 2);
    EXPECT_EQ(store.unregisterOwner("S", "ann"), 0);
    EXPECT_EQ(uids(store.discover("S", all)), QStringList{"5@0"});
    EXPECT_EQ(store.count("T"), 1);
}

// Only the user who registered an entry replaces or removes it while its lease runs; the refusal
// leaves the entry as it was. Once the lease has run out the uid is still the registrant's for
// the grace, then free for anyone.
TEST_F(MemoryRepositoryStoreTest, OnlyTheRegistrantReplacesOrRemovesALiveEntry) {
    ASSERT_EQ(store.registerEntry("S", entry("room", "r", 1), "ann", 60s, false), Result::Stored);
    store.registerEntry("S", entry("other", "r"), "bob", 60s, false);
    EXPECT_EQ(store.registerEntry("S", entry("room", "r", 9), "bob", 60s, false), Result::NotRegistrant);
    EXPECT_EQ(store.registerEntry("S", entry("room", "r", 9), "bob", 60s, true), Result::NotRegistrant)
        << "told before the version";
    EXPECT_EQ(store.unregisterSingle("S", "room", "bob"), Removal::NotRegistrant);
    EXPECT_EQ(store.unregisterOwner("S", "bob"), 1) << "bob's own entry only";
    EXPECT_EQ(uids(store.discover("S", all)), QStringList{"room@1"});
    EXPECT_EQ(store.registerEntry("S", entry("room", "r", 2), "ann", 60s, true), Result::Stored);
    EXPECT_EQ(store.registerEntry("T", entry("room", "r"), "bob", 60s, false), Result::Stored)
        << "the same uid in another store is another entry";
    now += 61s;
    EXPECT_EQ(store.registerEntry("S", entry("room", "r", 0), "bob", 60s, true), Result::NotRegistrant);
    now += RepositoryStore::kUidGrace;
    EXPECT_EQ(store.registerEntry("S", entry("room", "r", 0), "bob", 60s, true), Result::Stored);
    EXPECT_EQ(store.unregisterSingle("S", "room", "ann"), Removal::NotRegistrant);
    EXPECT_EQ(store.unregisterSingle("S", "room", "bob"), Removal::Removed);
}

TEST_F(MemoryRepositoryStoreTest, LimitsRefuseNewEntriesButNotReplacements) {
    MemoryRepositoryLimits limits{2, 2};
    // Nothing reserved for the user: the totals hold for all.
    limits.reservedBytesPerUser = 0;
    MemoryRepositoryStore small({}, limits);
    EXPECT_EQ(small.registerEntry("S", entry("1", "r"), "u", 60s, false), Result::Stored);
    EXPECT_EQ(small.registerEntry("S", entry("2", "r"), "u", 60s, false), Result::Stored);
    EXPECT_EQ(small.registerEntry("S", entry("3", "r"), "u", 60s, false), Result::Full);
    EXPECT_EQ(small.registerEntry("S", entry("2", "r", 1), "u", 60s, false), Result::Stored);
    EXPECT_EQ(small.registerEntry("T", entry("1", "r"), "u", 60s, false), Result::Stored);
    EXPECT_EQ(small.registerEntry("U", entry("1", "r"), "u", 60s, false), Result::Full);
    // An emptied store no longer counts against the number of stores.
    EXPECT_EQ(small.unregisterSingle("T", "1", "u"), Removal::Removed);
    EXPECT_EQ(small.registerEntry("U", entry("1", "r"), "u", 60s, false), Result::Stored);
}

} // namespace
} // namespace tavmesh::server

namespace tavmesh::server {
namespace {

// The stored bytes are capped across all stores: a registration beyond the cap is refused, a
// replacement counts only what it adds, and removals and expiry give the room back.
TEST(MemoryRepositoryStoreBytesTest, StoredBytesAreCapped) {
    MemoryRepositoryStore::TimePoint now{std::chrono::hours(1)};
    const auto big = [](const QString& uid, int valueLength) {
        auto description = entry(uid, "r");
        description->addParam(ResourceParam::create("p", QString(valueLength, 'v')), false);
        return description;
    };
    const qint64 one = MemoryRepositoryStore::entryBytes(*big("a", 10000), "u");
    EXPECT_GT(one, 20000) << "texts count as UTF-16";
    MemoryRepositoryLimits limits;
    limits.maxBytes = 3 * one + one / 2;
    limits.reservedBytesPerUser = 0;
    MemoryRepositoryStore store([&] { return now; }, limits);
    EXPECT_EQ(store.registerEntry("S", big("a", 10000), "u", 60s, false), Result::Stored);
    EXPECT_EQ(store.registerEntry("T", big("b", 10000), "u", 60s, false), Result::Stored);
    EXPECT_EQ(store.registerEntry("S", big("c", 10000), "u", 10s, false), Result::Stored);
    EXPECT_EQ(store.registerEntry("U", big("d", 10000), "u", 60s, false), Result::Full) << "over the cap";
    EXPECT_EQ(store.count("U"), 0);
    EXPECT_EQ(store.registerEntry("S", big("a", 10000), "u", 60s, false), Result::Stored)
        << "a replacement fits";
    EXPECT_EQ(store.registerEntry("S", big("a", 20000), "u", 60s, false), Result::Full)
        << "unless it grows too much";
    EXPECT_EQ(store.storedBytes(), 3 * one);
    EXPECT_EQ(store.unregisterSingle("T", "b", "u"), Removal::Removed);
    EXPECT_EQ(store.registerEntry("U", big("d", 10000), "u", 60s, false), Result::Stored);
    now += 11s;
    EXPECT_EQ(store.count("S"), 1) << "c expired";
    // The uids of b and c are kept for their registrant a while.
    const qint64 kept = MemoryRepositoryStore::graceBytes("T", "b", "u");
    EXPECT_EQ(store.storedBytes(), 2 * one + 2 * kept);
    EXPECT_EQ(store.unregisterOwner("S", "u") + store.unregisterOwner("U", "u"), 2);
    EXPECT_EQ(store.storedBytes(), 4 * kept);
    now += RepositoryStore::kUidGrace + 1s;
    EXPECT_EQ(store.count("S"), 0);
    EXPECT_EQ(store.storedBytes(), 0);
}

// Entries put back by a restore reach the index only when it ends: what the store answers then is
// what puts one by one would have left, also for entries replaced during the restore and entries
// filed before it.
TEST(MemoryRepositoryRestoreTest, TheStoreAnswersAsIfEachEntryWerePutAlone) {
    MemoryRepositoryStore::TimePoint now{std::chrono::hours(1)};
    MemoryRepositoryStore store([&] { return now; });
    ASSERT_EQ(store.registerEntry("S", entry("a", "room1"), "u", 60s, false), Result::Stored);
    ASSERT_EQ(store.registerEntry("S", entry("b", "room2"), "u", 60s, false), Result::Stored);
    {
        MemoryRepositoryRestore restore(store);
        const auto put = [&](const char* storeId, const char* uid, const char* name, const char* user) {
            return restore.put(storeId, MemoryRepositoryStore::prepare(entry(uid, name), user), 60s);
        };
        // A filed entry replaced, an entry put back twice, one of another store, one of another user.
        EXPECT_EQ(put("S", "b", "room3", "u"), Result::Stored);
        EXPECT_EQ(put("S", "c", "room4", "u"), Result::Stored);
        EXPECT_EQ(put("S", "c", "room5", "u"), Result::Stored);
        EXPECT_EQ(put("T", "d", "room6", "u"), Result::Stored);
        EXPECT_NE(put("S", "a", "room7", "v"), Result::Stored);
    }
    const struct {
        const char* storeId;
        const char* name;
        QStringList found;
    } cases[] = {
        {"S", "room1", {"a@0"}}, {"S", "room2", {}},      {"S", "room3", {"b@0"}},
        {"S", "room4", {}},      {"S", "room5", {"c@0"}}, {"S", "room6", {}},
        {"T", "room6", {"d@0"}}, {"S", "room7", {}},      {"S", nullptr, {"a@0", "b@0", "c@0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.storeId) + " " + (c.name ? c.name : "all"));
        EXPECT_EQ(uids(store.discover(c.storeId, {byName(c.name ? QString::fromLatin1(c.name) : QString())})),
                  c.found);
    }
    // After the restore the index takes changes as ever.
    ASSERT_EQ(store.registerEntry("S", entry("c", "room8"), "u", 60s, false), Result::Stored);
    EXPECT_TRUE(store.discover("S", {byName("room5")}).isEmpty());
    EXPECT_EQ(uids(store.discover("S", {byName("room8")})), QStringList{"c@0"});
    now += 61s;
    EXPECT_TRUE(store.discover("S", {byName("room3")}).isEmpty());
    EXPECT_EQ(store.count("S"), 0);
}

// What the cap counts is what the entries hold on the heap: registered as the servlet does (read
// from their XML text), each shape's count is at least the heap's growth and not far above it. The
// index keys count as each entry's own, the costliest case measured here.
TEST(MemoryRepositoryStoreBytesTest, TheCountIsWhatTheEntriesHold) {
    struct Shape {
        const char* what;
        int params;
        int nameLength;
    };
    const Shape shapes[] = {{"a room", 1, 10}, {"many parameters", 20, 10}, {"a long name", 0, 5000}};
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.what);
        constexpr int kEntries = 2000;
        std::vector<QByteArray> texts;
        for (int i = 0; i < kEntries; ++i) {
            auto description =
                entry(QStringLiteral("room-%1").arg(i), QString(shape.nameLength, 'n') + QString::number(i));
            description->setOwner(QStringLiteral("tav://owner@example.org"));
            for (int p = 0; p < shape.params; ++p) {
                description->addParam(ResourceParam::create(QStringLiteral("member%1").arg(p),
                                                            QStringLiteral("tav://user%1-%2").arg(i).arg(p)),
                                      false);
            }
            texts.push_back(DiscoveryUtils::resourceToXmlString(*description).toUtf8());
        }
        MemoryRepositoryLimits limits;
        limits.maxBytesPerUser = limits.maxBytes;
        MemoryRepositoryStore store({}, limits);
        const qint64 before = heapInUse();
        for (const QByteArray& text : texts) {
            ResourceDescriptionXMLParser parser;
            ASSERT_EQ(
                store.registerEntry("S", parser.loadResourceDescriptionFromXML(text), "alice", 1h, false),
                Result::Stored);
        }
        const qint64 held = heapInUse() - before;
        EXPECT_GE(store.storedBytes(), held);
        EXPECT_LE(store.storedBytes(), held + held / kSlackDivisor);
    }
}

} // namespace
} // namespace tavmesh::server
