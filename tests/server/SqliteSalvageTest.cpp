// A damaged database file of the server.
#include "core/TavLogger.h"
#include "platform/log/LogSink.h"
#include "server/store/SqliteDatabase.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace tavmesh::server {
namespace {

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

const QStringList kSchema = {
    QStringLiteral("CREATE TABLE IF NOT EXISTS items (name TEXT PRIMARY KEY, body TEXT NOT NULL)"),
    // No index to count its rows by.
    QStringLiteral("CREATE TABLE IF NOT EXISTS notes (body TEXT NOT NULL)")};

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
