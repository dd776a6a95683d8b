#include "server/store/MemoryRepositoryRestore.h"

#include <gtest/gtest.h>

namespace tavmesh::server {
namespace {

using namespace std::chrono_literals;
using Result = RepositoryStore::RegisterResult;

std::shared_ptr<ResourceDescription> entry(const QString& uid, const QString& name) {
    auto description = ResourceDescription::create();
    description->setUid(uid);
    description->setResName(name);
    description->setResType(QStringLiteral("Sondrel"));
    return description;
}

std::shared_ptr<ResourceDescription> byName(const QString& name) {
    auto request = ResourceDescription::create();
    request->setResName(name);
    return request;
}

QStringList uids(const ResourceDescriptionList& list) {
    QStringList out;
    for (const auto& description : list) {
        out << description->uid();
    }
    return out;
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
        {"S", "room1", {"a"}}, {"S", "room2", {}},  {"S", "room3", {"b"}}, {"S", "room4", {}},
        {"S", "room5", {"c"}}, {"S", "room6", {}},  {"T", "room6", {"d"}}, {"S", "room7", {}},
        {"S", nullptr, {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.storeId) + " " + (c.name ? c.name : "all"));
        EXPECT_EQ(uids(store.discover(c.storeId, {byName(c.name ? QString::fromLatin1(c.name) : QString())})), c.found);
    }
    // After the restore the index takes changes as ever.
    ASSERT_EQ(store.registerEntry("S", entry("c", "room8"), "u", 60s, false), Result::Stored);
    EXPECT_TRUE(store.discover("S", {byName("room5")}).isEmpty());
    EXPECT_EQ(uids(store.discover("S", {byName("room8")})), QStringList{"c"});
    now += 61s;
    EXPECT_TRUE(store.discover("S", {byName("room3")}).isEmpty());
    EXPECT_EQ(store.count("S"), 0);
}

} // namespace
} // namespace tavmesh::server
