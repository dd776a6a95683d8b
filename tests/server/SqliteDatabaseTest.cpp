#include "server/store/SqliteDatabase.h"

#include "server/store/SqliteStatement.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tavmesh::server {
namespace {

const QStringList kSchema = {
    QStringLiteral("CREATE TABLE IF NOT EXISTS items (name TEXT PRIMARY KEY, size INTEGER NOT NULL)")};

QStringList names(SqliteDatabase& db) {
    QStringList out;
    SqliteStatement* select = db.statement("SELECT name FROM items ORDER BY name");
    while (select && select->step() == SqliteStatement::Step::Row) {
        out << select->textAt(0);
    }
    return out;
}

bool insert(SqliteDatabase& db, const QString& name, qint64 size) {
    SqliteStatement* statement = db.statement("INSERT INTO items (name, size) VALUES (?, ?)");
    return statement && statement->bind(1, name) && statement->bind(2, size) && statement->run();
}

class SqliteDatabaseTest : public ::testing::Test {
protected:
    QString path() const { return QDir(dir_.path()).filePath(QStringLiteral("store.sqlite")); }
    QTemporaryDir dir_;
};

TEST_F(SqliteDatabaseTest, KeepsValuesAsTheyWereBoundOwnerOnlyAndInWal) {
    QString error;
    {
        auto db = SqliteDatabase::open(path(), kSchema, &error);
        ASSERT_TRUE(db) << error.toStdString();
        const auto lock = db->lock();
        // Text that would change the statement if it were spliced in is kept as it is.
        const QString hostile = QStringLiteral("x'); DROP TABLE items; --\u00e9");
        ASSERT_TRUE(insert(*db, hostile, 3));
        ASSERT_TRUE(insert(*db, QStringLiteral("b"), 1));
        EXPECT_FALSE(insert(*db, QStringLiteral("b"), 2)) << "the primary key holds";
        EXPECT_FALSE(db->lastError().isEmpty());
        SqliteStatement* mode = db->statement("PRAGMA journal_mode");
        ASSERT_TRUE(mode && mode->step() == SqliteStatement::Step::Row);
        EXPECT_EQ(mode->textAt(0), QStringLiteral("wal"));
        EXPECT_EQ(names(*db), (QStringList{QStringLiteral("b"), hostile}));
    }
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    auto reopened = SqliteDatabase::open(path(), kSchema, &error);
    ASSERT_TRUE(reopened) << error.toStdString();
    const auto lock = reopened->lock();
    EXPECT_EQ(names(*reopened).size(), 2);
}

TEST_F(SqliteDatabaseTest, ATransactionIsKeptWholeOrNotAtAll) {
    auto db = SqliteDatabase::open(path(), kSchema);
    ASSERT_TRUE(db);
    const auto lock = db->lock();
    EXPECT_TRUE(db->transaction([&] { return insert(*db, "a", 1) && insert(*db, "b", 2); }));
    EXPECT_FALSE(db->transaction([&] { return insert(*db, "c", 1) && insert(*db, "a", 2); }));
    EXPECT_FALSE(db->transaction([&] { return insert(*db, "d", 1) && false; }));
    EXPECT_EQ(names(*db), (QStringList{"a", "b"}));
    // A statement that does not prepare is answered, not thrown.
    EXPECT_EQ(db->statement("SELECT nothing FROM nowhere"), nullptr);
    EXPECT_TRUE(db->lastError().contains(QLatin1String("nowhere")));
}

TEST_F(SqliteDatabaseTest, AnUnreadableFileIsMovedAsideAndANewOneMade) {
    struct Case {
        const char* name;
        std::function<void(const QString&)> spoil;
        // The rows before the cut still read.
        bool keepsSome = false;
    };
    const std::vector<Case> cases = {
        {"not a database",
         [](const QString& file) {
             QFile out(file);
             ASSERT_TRUE(out.open(QIODevice::WriteOnly));
             out.write(QByteArray(8192, 'x'));
         }},
        {"a database cut short",
         [](const QString& file) {
             {
                 auto db = SqliteDatabase::open(file, kSchema);
                 const auto lock = db->lock();
                 for (int i = 0; i < 200; ++i) {
                     insert(*db, QString::number(i).repeated(50), i);
                 }
             }
             QFile cut(file);
             ASSERT_TRUE(cut.resize(cut.size() / 2 + 100));
         },
         true},
        {"a folder in its place", [](const QString& file) { ASSERT_TRUE(QDir().mkpath(file)); }},
    };
    // Also in a folder reached through a link, which SQLite is not to take for a link to the file.
    for (const bool throughLink : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (throughLink ? ", through a link" : ""));
            QTemporaryDir dir;
            const QString folder = QDir(dir.path()).filePath(throughLink ? "link" : ".");
            ASSERT_TRUE(!throughLink || QFile::link(dir.path(), folder));
            const QString file = QDir(folder).filePath(QStringLiteral("store.sqlite"));
            c.spoil(file);
            QString error;
            auto db = SqliteDatabase::openOrMoveAside(file, kSchema, &error);
            ASSERT_TRUE(db) << error.toStdString();
            const auto lock = db->lock();
            const qsizetype kept = names(*db).size();
            if (c.keepsSome) {
                EXPECT_GT(kept, 0);
                EXPECT_LT(kept, 200);
            } else {
                EXPECT_EQ(kept, 0);
            }
            EXPECT_TRUE(insert(*db, "fresh", 1));
            const QStringList aside =
                QDir(dir.path()).entryList({QStringLiteral("store.sqlite.unreadable-*")}, QDir::AllEntries);
            EXPECT_EQ(aside.size(), 1) << aside.join(' ').toStdString();
        }
    }
}

TEST_F(SqliteDatabaseTest, AGoodFileIsOpenedWhereItIs) {
    {
        auto db = SqliteDatabase::open(path(), kSchema);
        const auto lock = db->lock();
        insert(*db, "kept", 1);
    }
    auto db = SqliteDatabase::openOrMoveAside(path(), kSchema);
    ASSERT_TRUE(db);
    const auto lock = db->lock();
    EXPECT_EQ(names(*db), QStringList{"kept"});
    EXPECT_TRUE(QDir(dir_.path()).entryList({QStringLiteral("*.unreadable-*")}, QDir::AllEntries).isEmpty());
}

} // namespace
} // namespace tavmesh::server
