// A damaged database file of the server: moved aside, and every row of it that still reads is
// carried over into the new one, the counts logged per table.
#include "broker/TavTopicEvent.h"
#include "core/TavLogger.h"
#include "platform/log/LogSink.h"
#include "server/store/MemoryRepositoryStore.h"
#include "server/store/SqliteBrokerStore.h"
#include "server/store/SqliteDatabase.h"
#include "server/store/SqliteRepositoryStore.h"
#include "server/store/SqliteStatement.h"
#include "tests/server/RepositoryFileFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace tavmesh::server {
namespace {

using namespace std::chrono_literals;

struct Page {
    qint64 number = 0;
    qint64 rows = 0;
};

// The leaf pages of a table's rows in a closed database file, in file order.
std::vector<Page> leafPages(const QString& path, const char* table, qint64* pageSize) {
    std::vector<Page> pages;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* size = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &size, nullptr);
    EXPECT_EQ(sqlite3_step(size), SQLITE_ROW);
    *pageSize = sqlite3_column_int64(size, 0);
    sqlite3_finalize(size);
    sqlite3_stmt* leaves = nullptr;
    sqlite3_prepare_v2(
        db, "SELECT pageno, ncell FROM dbstat WHERE name = ? AND pagetype = 'leaf' ORDER BY pageno", -1,
        &leaves, nullptr);
    sqlite3_bind_text(leaves, 1, table, -1, SQLITE_STATIC);
    while (sqlite3_step(leaves) == SQLITE_ROW) {
        pages.push_back({sqlite3_column_int64(leaves, 0), sqlite3_column_int64(leaves, 1)});
    }
    sqlite3_finalize(leaves);
    sqlite3_close(db);
    return pages;
}

// Overwrites one page of the file with bytes that are no page at all.
void spoilPage(const QString& path, qint64 number, qint64 pageSize) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.seek((number - 1) * pageSize));
    ASSERT_EQ(file.write(QByteArray(pageSize, '\xa5')), pageSize);
}

// One leaf page of the table's rows in the middle of the file spoilt: the number of rows it held.
qint64 spoilMiddleLeaf(const QString& path, const char* table) {
    EXPECT_FALSE(QFileInfo(path + "-wal").size() > 0) << "the store's commits are in the file itself";
    qint64 pageSize = 0;
    const std::vector<Page> pages = leafPages(path, table, &pageSize);
    EXPECT_GE(pages.size(), 3u) << "the rows span several pages";
    if (pages.size() < 3) {
        return 0;
    }
    const Page middle = pages.at(pages.size() / 2);
    spoilPage(path, middle.number, pageSize);
    return middle.rows;
}

class SqliteSalvageTest : public ::testing::Test {
protected:
    void SetUp() override { TavLogger::setDefaultLevel(QStringLiteral("ERROR")); }
    QString file(const char* name) const { return QDir(dir.path()).filePath(QString::fromLatin1(name)); }
    int asideCount(const char* name) const {
        return QDir(dir.path()).entryList({QString::fromLatin1(name) + ".unreadable-*"}, QDir::Files).size();
    }
    std::string log() const { return capture.lines().join('\n').toStdString(); }

    QTemporaryDir dir;
    platform::LogCapture capture;
};

std::shared_ptr<ResourceDescription> entry(int n) {
    auto description = ResourceDescription::create();
    description->setUid(QStringLiteral("room-%1").arg(n));
    description->setResName(QStringLiteral("room %1").arg(n));
    description->setResType(QStringLiteral("Sondrel"));
    description->setOwner(
        QStringLiteral("tavurl://dev-1:ann@example.org/sondrel/room-%1/localReceiver/").arg(n));
    // Long enough that the entries take several pages.
    description->addParam(ResourceParam::create(QStringLiteral("member"), QString(300, QChar(u'a' + n % 26))),
                          false);
    return description;
}

TEST_F(SqliteSalvageTest, TheRepositoryKeepsEveryEntryThatStillReads) {
    const QString path = file(SqliteRepositoryStore::kFileName);
    const auto open = [&] {
        return SqliteRepositoryStore::open(path, std::make_shared<MemoryRepositoryStore>());
    };
    {
        auto store = open();
        for (int n = 0; n < 50; ++n) {
            ASSERT_EQ(store->registerEntry("UserStore", entry(n), "ann", 600s, false),
                      RepositoryStore::RegisterResult::Stored);
        }
    }
    const qint64 lost = spoilMiddleLeaf(path, "repository_entries");
    ASSERT_GT(lost, 0);

    auto store = open();
    ASSERT_NE(dynamic_cast<SqliteRepositoryStore*>(store.get()), nullptr) << log();
    const ResourceDescriptionList found = store->discover("UserStore", {ResourceDescription::create()});
    ASSERT_EQ(found.size(), 50 - lost) << log();
    int previous = -1;
    for (const auto& description : found) {
        const int n = description->uid().mid(5).toInt();
        EXPECT_GT(n, previous) << "in their order";
        EXPECT_TRUE(description->isEqual(*entry(n))) << "read back whole: " << n;
        previous = n;
    }
    EXPECT_EQ(store->unregisterSingle("UserStore", found.at(0)->uid(), "bob"),
              RepositoryStore::UnregisterResult::NotRegistrant)
        << "with its registrant";
    EXPECT_EQ(asideCount(SqliteRepositoryStore::kFileName), 1) << "the damaged file is kept aside";
    EXPECT_TRUE(capture.contains(
        QStringLiteral("table repository_entries: rows carried over %1, lost %2").arg(50 - lost).arg(lost)))
        << log();
}

// A damaged file may hold anything in what still reads of it: no entry comes back with a lease
// longer than a registration may ask for, nor a kept uid kept longer than the grace from now.
class SalvagedLimitsTest : public test::RepositoryFileFixture {};

TEST_F(SalvagedLimitsTest, NoLeaseOrKeptUidOutlastsItsLimit) {
    {
        auto store = open();
        for (int n = 0; n < 50; ++n) {
            ASSERT_EQ(store->registerEntry("UserStore", entry(n), "ann", 600s, false),
                      RepositoryStore::RegisterResult::Stored);
        }
        auto kept = ResourceDescription::create();
        kept->setUid(QStringLiteral("kept"));
        ASSERT_EQ(store->registerEntry("UserStore", kept, "ann", 600s, false),
                  RepositoryStore::RegisterResult::Stored);
        ASSERT_EQ(store->unregisterSingle("UserStore", "kept", "ann"),
                  RepositoryStore::UnregisterResult::Removed);
    }
    {
        // Ten days, in every row.
        auto database = SqliteDatabase::open(path(), {});
        ASSERT_TRUE(database);
        const auto lock = database->lock();
        const qint64 now =
            std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
        const qint64 tenDays = std::chrono::milliseconds(240h).count();
        ASSERT_TRUE(database->run("UPDATE repository_entries SET lease_ms = ?, expires_ms = ?", tenDays,
                                  now + tenDays));
        ASSERT_TRUE(database->run("UPDATE repository_kept_uids SET kept_until_ms = ?", now + tenDays));
    }
    const qint64 lost = spoilMiddleLeaf(path(), "repository_entries");
    ASSERT_GT(lost, 0);

    auto store = open();
    ASSERT_NE(dynamic_cast<SqliteRepositoryStore*>(store.get()), nullptr);
    ASSERT_EQ(store->discover("UserStore", {ResourceDescription::create()}).size(), 50 - lost)
        << "the rows that still read are carried over";
    advance(RepositoryStore::kUidGrace + 1min);
    EXPECT_EQ(store->discover("UserStore", {ResourceDescription::create()}).size(), 0)
        << "no lease beyond the longest";
    auto kept = ResourceDescription::create();
    kept->setUid(QStringLiteral("kept"));
    EXPECT_EQ(store->registerEntry("UserStore", kept, "bob", 60s, false),
              RepositoryStore::RegisterResult::Stored)
        << "no kept uid beyond the grace";
}

TEST_F(SqliteSalvageTest, TheBrokerKeepsItsTopicSubscriptionAndTheEventsThatStillRead) {
    const QString path = file(SqliteBrokerStore::kFileName);
    qint64 now = 1'700'000'000'000;
    const auto clock = [&now] { return now; };
    QString topicId;
    QStringList published;
    {
        auto store = SqliteBrokerStore::open(path, clock);
        ASSERT_TRUE(store);
        BrokerTopicEntry topic;
        topic.name = "room";
        topic.owner = "ann";
        topicId = store->registerTopic(topic)->id;
        qint64 upToDate = 0;
        ASSERT_EQ(store->subscribe(topicId, "tavurl://phone:ann/push", "ann", &upToDate),
                  BrokerStore::Outcome::Done);
        for (int n = 0; n < 20; ++n) {
            BrokerEventEntry event;
            event.topicId = topicId;
            event.publisher = "ann";
            event.name = QStringLiteral("event %1").arg(n);
            event.data = QByteArray(900, char('a' + n));
            event.duration = TavTopicEvent::kDurationWeek;
            QStringList subscribers;
            ASSERT_EQ(store->publish(&event, &subscribers), BrokerStore::Outcome::Done);
            published << event.name;
            now += 1000;
        }
    }
    const qint64 lost = spoilMiddleLeaf(path, "broker_events");
    ASSERT_GT(lost, 0);

    auto store = SqliteBrokerStore::open(path, clock);
    ASSERT_TRUE(store) << log();
    ASSERT_EQ(store->topics().size(), 1) << log();
    EXPECT_EQ(store->topics().at(0)->id, topicId);
    EXPECT_EQ(store->subscriberCount(topicId), 1);
    const BrokerEventSnapshot events = store->events([](const BrokerTopicEntry&) { return true; });
    ASSERT_EQ(events.topics.size(), 1);
    EXPECT_EQ(events.topics.at(0).size(), 20 - lost);
    for (const auto& event : events.topics.at(0)) {
        const int n = published.indexOf(event->name);
        ASSERT_GE(n, 0);
        EXPECT_EQ(event->data, QByteArray(900, char('a' + n))) << "read back whole: " << n;
    }
    EXPECT_EQ(asideCount(SqliteBrokerStore::kFileName), 1);
    EXPECT_TRUE(capture.contains("table broker_topics: rows carried over 1, lost 0")) << log();
    EXPECT_TRUE(capture.contains("table broker_subscriptions: rows carried over 1, lost 0")) << log();
    EXPECT_TRUE(capture.contains(
        QStringLiteral("table broker_events: rows carried over %1, lost %2").arg(20 - lost).arg(lost)))
        << log();
}

const QStringList kSchema = {
    QStringLiteral("CREATE TABLE IF NOT EXISTS items (name TEXT PRIMARY KEY, body TEXT NOT NULL)"),
    // No index to count its rows by.
    QStringLiteral("CREATE TABLE IF NOT EXISTS notes (body TEXT NOT NULL)")};

qint64 rows(SqliteDatabase& db, const char* sql) {
    SqliteStatement* count = db.statement(sql);
    return count && count->step() == SqliteStatement::Step::Row ? count->int64At(0) : -1;
}

// The ways a file can be damaged, at the database under the stores.
TEST_F(SqliteSalvageTest, WhatCanStillBeReadIsToldPerTable) {
    struct Case {
        const char* name;
        const char* table;        // whose middle leaf is spoilt; null for the first page
        const char* expectedLine; // %1: rows carried over of the spoilt table, %2 those lost
    };
    const std::vector<Case> cases = {
        {"a page of a table with an index", "items", "table items: rows carried over %1, lost %2"},
        {"a page of a table without one", "notes",
         "table notes: rows carried over %1, lost an unknown number"},
        {"the first page, which holds the tables", nullptr, "nothing of it could be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        QTemporaryDir folder;
        const QString path = QDir(folder.path()).filePath("store.sqlite");
        {
            auto db = SqliteDatabase::open(path, kSchema);
            ASSERT_TRUE(db);
            const auto lock = db->lock();
            ASSERT_TRUE(db->transaction([&] {
                bool ok = true;
                for (int n = 0; n < 100; ++n) {
                    const QString body = QString(200, QChar(u'a' + n % 26));
                    ok = ok &&
                         db->run("INSERT INTO items (name, body) VALUES (?, ?)", QString::number(n), body) &&
                         db->run("INSERT INTO notes (body) VALUES (?)", body);
                }
                return ok;
            }));
        }
        qint64 lost = 0;
        if (c.table) {
            lost = spoilMiddleLeaf(path, c.table);
            ASSERT_GT(lost, 0);
        } else {
            spoilPage(path, 1, 4096);
        }
        auto db = SqliteDatabase::openOrMoveAside(path, kSchema);
        ASSERT_TRUE(db);
        const auto lock = db->lock();
        const qint64 items = rows(*db, "SELECT count(*) FROM items");
        const qint64 notes = rows(*db, "SELECT count(*) FROM notes");
        if (!c.table) {
            EXPECT_EQ(items + notes, 0);
            EXPECT_TRUE(capture.contains(c.expectedLine)) << log();
            continue;
        }
        const bool items_spoilt = QLatin1String(c.table) == QLatin1String("items");
        EXPECT_EQ(items, items_spoilt ? 100 - lost : 100);
        EXPECT_EQ(notes, items_spoilt ? 100 : 100 - lost);
        QString line = QString::fromLatin1(c.expectedLine).arg(100 - lost);
        if (line.contains(QLatin1String("%2"))) {
            line = line.arg(lost);
        }
        EXPECT_TRUE(capture.contains(line)) << log();
        EXPECT_TRUE(capture.contains(
            QStringLiteral("table %1: rows carried over 100, lost 0").arg(items_spoilt ? "notes" : "items")))
            << log();
    }
}

TEST_F(SqliteSalvageTest, AnEmptyFileWhereOneWasWrittenIsLogged) {
    const QString path = file("store.sqlite");
    ASSERT_TRUE(SqliteDatabase::openOrMoveAside(path, kSchema));
    EXPECT_FALSE(capture.contains(" is empty")) << "a first start makes it: " << log();
    ASSERT_TRUE(QFile::remove(path));
    QFile empty(path);
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();
    auto db = SqliteDatabase::openOrMoveAside(path, kSchema);
    ASSERT_TRUE(db) << "an empty database, as SQLite takes it";
    EXPECT_TRUE(capture.contains(path + " is empty")) << log();
}

} // namespace
} // namespace tavmesh::server
