// The client's SQLite files under an application-support folder reached through a symbolic link, as
// with a home folder behind one: each is kept in the real folder and found again by a new opener.
#include "platform/Paths.h"
#include "platform/security/SecurityStatus.h"
#include "platform/security/SqliteKeyStore.h"
#include "platform/sqlite/SqliteConnection.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>

namespace tavmesh::platform {
namespace {

TEST(LinkedFolderStores, KeepWhatTheyWereGivenAcrossANewOpener) {
    struct Case {
        const char* name;
        // The file, under the application-support folder.
        std::function<QString()> path;
        // Writes one thing into the file at path; whether that worked.
        std::function<bool(const QString& path)> write;
        // Reads it back with a new opener; whether it is there.
        std::function<bool(const QString& path)> read;
    };
    const KeyStoreItem item{KeyStoreItemClass::Certificate, KeyStoreKeyClass::None, "alice", {}, "der"};
    const KeyStoreQuery query{KeyStoreItemClass::Certificate, std::nullopt, QStringLiteral("alice"),
                              std::nullopt};
    const QStringList schema{QStringLiteral("CREATE TABLE IF NOT EXISTS kept (name TEXT NOT NULL)")};
    const std::vector<Case> cases = {
        {"the key store", [] { return KeyStore::defaultLocation(); },
         [&](const QString& path) { return SqliteKeyStore(path).add({item}) == SecurityStatus::kSuccess; },
         [&](const QString& path) {
             KeyStoreItem found;
             return SqliteKeyStore(path).copyFirst(query, &found) == SecurityStatus::kSuccess &&
                    found.value == "der";
         }},
        {"a SQLite connection",
         [] { return Paths::applicationSupportDir() + QStringLiteral("/Tavmesh/kept.sqlite"); },
         [&](const QString& path) {
             SqliteConnection db(path, schema);
             QSqlQuery insert(db.database());
             return db.isOpen() &&
                    db.run(insert, QStringLiteral("INSERT INTO kept (name) VALUES (?)"), {"lobby"});
         },
         [&](const QString& path) {
             SqliteConnection db(path, schema);
             QSqlQuery select(db.database());
             return db.isOpen() && db.run(select, QStringLiteral("SELECT name FROM kept")) && select.next() &&
                    select.value(0).toString() == QLatin1String("lobby");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString home = QDir(dir.path()).filePath("home");
        ASSERT_TRUE(QDir().mkpath(home));
        const QString link = QDir(dir.path()).filePath("link");
        ASSERT_TRUE(QFile::link(home, link));
        Paths::setOverride(Paths::Kind::ApplicationSupport, link + QStringLiteral("/share"));
        const QString path = c.path();
        ASSERT_TRUE(path.startsWith(link + QLatin1Char('/')));

        EXPECT_TRUE(c.write(path));
        EXPECT_TRUE(c.read(path));
        EXPECT_GT(QFileInfo(home + path.mid(link.size())).size(), 0) << "in the real folder";
    }
    Paths::setOverride(Paths::Kind::ApplicationSupport, QString());
}

} // namespace
} // namespace tavmesh::platform
