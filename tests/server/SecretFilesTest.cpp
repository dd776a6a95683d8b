// The server's secrets in files: a config file holding the shared password, a password file and the
// TLS key that others than their owner may read keep the server from starting, with a message naming
// the file and the chmod that mends it; the same files owner-only, or a config file without a
// password, start it.
#include "server/ServerCommandLine.h"
#include "server/TavmeshServer.h"
#include "tests/server/ServerFixture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tavmesh::test {
namespace {

QString writeFile(const QDir& dir, const char* name, const QByteArray& contents, mode_t mode) {
    const QString path = dir.filePath(QString::fromLatin1(name));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(contents);
    file.close();
    EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
    return path;
}

TEST(SecretFilesTest, APasswordFileOthersMayReadKeepsTheServerFromStarting) {
    QTemporaryDir dir;
    const struct {
        const char* what;
        const char* flag;
        QByteArray contents;
        mode_t mode;
        // Empty: it starts.
        const char* refusal;
    } cases[] = {
        {"a config file with the password, readable by others", "--config", "login = a\npassword = s3cret\n",
         0644, "the config file %1 can hold a password"},
        {"a config file with the password, readable by its group", "--config",
         "login = a\npassword = s3cret\n", 0640, "the config file %1 can hold a password"},
        {"a config file with the password, writable by its group", "--config",
         "login = a\npassword = s3cret\n", 0620, "the config file %1 can hold a password"},
        {"a config file with the password, owner-only", "--config", "login = a\npassword = s3cret\n", 0600,
         ""},
        {"a config file without a password, readable by others", "--config", "httpPort = 9000\n", 0644, ""},
        {"a password file readable by others", "--password-file", "s3cret\n", 0644,
         "the password file %1 can hold a password"},
        {"a password file owner-only", "--password-file", "s3cret\n", 0600, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = writeFile(QDir(dir.path()), "secret", c.contents, c.mode);
        const auto result = server::ServerCommandLine::parse({"tavmesh-server", c.flag, path});
        if (*c.refusal == '\0') {
            EXPECT_EQ(result.action, server::ServerCommandLine::Action::Serve)
                << result.message.toStdString();
            continue;
        }
        EXPECT_EQ(result.action, server::ServerCommandLine::Action::Fail);
        EXPECT_TRUE(result.message.contains(QString::fromLatin1(c.refusal).arg(path)))
            << result.message.toStdString();
        EXPECT_TRUE(result.message.contains(QStringLiteral("(chmod 600 %1)").arg(path)))
            << result.message.toStdString();
    }
}

TEST(SecretFilesTest, ATlsKeyOthersMayReadKeepsTheServerFromStarting) {
    ServerFixture fixture;
    const QString key = fixture.config().tlsKey;
    for (const mode_t mode : {0644, 0640, 0604}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(QFile::encodeName(key).constData(), mode), 0);
        QString error;
        EXPECT_EQ(server::TavmeshServer::create(fixture.config(), &error), nullptr);
        EXPECT_TRUE(error.contains(QStringLiteral("the TLS key file %1 can hold a private key").arg(key)))
            << error.toStdString();
        EXPECT_TRUE(error.contains(QStringLiteral("(chmod 600 %1)").arg(key))) << error.toStdString();
    }
    ASSERT_EQ(::chmod(QFile::encodeName(key).constData(), 0600), 0);
    EXPECT_TRUE(fixture.start());
}

} // namespace
} // namespace tavmesh::test
