// Each kind of owner-only file the system writes refuses a symbolic link in its place, leaving
// what the link points at as it was: a key store or another SQLite file made before SQLite opens
// it, a key written whole, a secret made once and read at every start.
#include "platform/security/SecurityStatus.h"
#include "platform/security/SqliteKeyStore.h"
#include "platform/sqlite/SqliteConnection.h"
#include "server/login/CertificateGenerator.h"
#include "server/login/SessionAuthority.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavmesh::server {
namespace {

mode_t modeOf(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(OwnerOnlyCallSites, ALinkInPlaceOfTheFileIsRefused) {
    struct Case {
        const char* name;
        // The file's name in the folder.
        QString file;
        // Uses the file in folder; whether that worked.
        std::function<bool(const QString& folder)> use;
    };
    const std::vector<Case> cases = {
        {"the key store", QStringLiteral("keys.sqlite"),
         [](const QString& folder) {
             platform::SqliteKeyStore store(QDir(folder).filePath("keys.sqlite"));
             const platform::KeyStoreItem item{platform::KeyStoreItemClass::Certificate,
                                               platform::KeyStoreKeyClass::None,
                                               "alice",
                                               {},
                                               "der"};
             return store.add({item}) == platform::SecurityStatus::kSuccess;
         }},
        {"a SQLite connection", QStringLiteral("store.sqlite"),
         [](const QString& folder) {
             return platform::SqliteConnection(QDir(folder).filePath("store.sqlite"), {}).isOpen();
         }},
        {"the server's key", QString::fromLatin1(CertificateGenerator::kServerKeyFileName),
         [](const QString& folder) { return CertificateGenerator::generate(folder); }},
        {"the session secret", QString::fromLatin1(SessionAuthority::kSecretFileName),
         [](const QString& folder) { return SessionAuthority::create(folder) != nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString folder = QDir(dir.path()).filePath("data");
        ASSERT_TRUE(QDir().mkpath(folder));
        // Someone else's file, chosen for it: a secret of the right length, an empty file for a
        // database or a key to land in.
        const QString target = QDir(dir.path()).filePath("chosen");
        const QByteArray chosen = c.file == QLatin1String(SessionAuthority::kSecretFileName)
                                      ? QByteArray(SessionAuthority::kSecretLength, 'k')
                                      : QByteArray();
        {
            QFile file(target);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(chosen);
        }
        ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0644), 0);
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(),
                            QFile::encodeName(QDir(folder).filePath(c.file)).constData()),
                  0);

        EXPECT_FALSE(c.use(folder));
        EXPECT_EQ(contents(target), chosen) << "nothing written through the link";
        EXPECT_EQ(modeOf(target), 0644u);
    }
}

} // namespace
} // namespace tavmesh::server
