// The server's data folder as the program starts on it: a store's file that is not the server's
// own (another user's, planted there with entries of their choosing) is refused and left as it is,
// never read nor carried over, and the server does not start on it, naming the file; a data folder
// that others may write to is refused by name.
#include "core/TavLogger.h"
#include "platform/log/LogSink.h"
#include "server/ServerServices.h"
#include "server/repository/RepositoryService.h"
#include "server/store/SqliteBrokerStore.h"
#include "server/store/SqliteRepositoryStore.h"
#include "tests/server/ServerFixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavmesh::test {
namespace {

using namespace std::chrono_literals;
using Result = server::RepositoryStore::RegisterResult;

// Another user's id, for files planted in the data folder.
constexpr uid_t kOtherUser = 65534;

struct Owned {
    uid_t owner = 0;
    QByteArray digest;
    bool operator==(const Owned&) const = default;
};

Owned ownedAs(const QString& path) {
    struct stat info {};
    QFile file(path);
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return {info.st_uid, QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256)};
}

class ForeignDataFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "only root can give a file to another user";
        }
        // Before the loggers are made: the test reads the stores' error lines.
        TavLogger::setDefaultLevel(QStringLiteral("ERROR"));
        data = fixture.config().dataDir;
    }
    // Starts as the program does; the services' error, empty when they were installed.
    QString start() {
        services = {};
        server = server::TavmeshServer::create(fixture.config());
        EXPECT_TRUE(server);
        if (!server) {
            return QStringLiteral("(no server)");
        }
        services = server::ServerServices::install(*server, fixture.config());
        EXPECT_EQ(services.repository == nullptr, !services.error.isEmpty());
        return services.error;
    }
    void stop() {
        services = {};
        server.reset();
    }
    QString file(const char* name) const { return QDir(data).filePath(QString::fromLatin1(name)); }
    QStringList movedAside() const {
        return QDir(data).entryList({QStringLiteral("*.unreadable-*")}, QDir::AllEntries | QDir::System);
    }

    ServerFixture fixture;
    QString data;
    std::unique_ptr<server::TavmeshServer> server;
    server::ServerServices services;
};

// Each store's file, a good database with a forged entry and a kept uid in it, given to another
// user: the server does not start on it, says which file and why, and leaves it as it was.
TEST_F(ForeignDataFileTest, AStoreFileOfAnotherUserIsRefusedAndNeverServed) {
    for (const char* name :
         {server::SqliteRepositoryStore::kFileName, server::SqliteBrokerStore::kFileName}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(start(), QString());
        auto forged = ResourceDescription::create();
        forged->setUid(QStringLiteral("lobby"));
        forged->setResName(QStringLiteral("lobby"));
        ASSERT_EQ(services.repository->store()->registerEntry("UserStore", forged, "mallory", 600s, false),
                  Result::Stored);
        auto kept = ResourceDescription::create();
        kept->setUid(QStringLiteral("hall"));
        ASSERT_EQ(services.repository->store()->registerEntry("UserStore", kept, "mallory", 600s, false),
                  Result::Stored);
        ASSERT_EQ(services.repository->store()->unregisterSingle("UserStore", "hall", "mallory"),
                  server::RepositoryStore::UnregisterResult::Removed);
        stop();
        const QString planted = file(name);
        ASSERT_EQ(::chown(QFile::encodeName(planted).constData(), kOtherUser, kOtherUser), 0);
        const Owned before = ownedAs(planted);

        platform::LogCapture capture;
        const QString error = start();
        EXPECT_TRUE(error.contains(planted + QStringLiteral(" belongs to another user")))
            << error.toStdString();
        EXPECT_TRUE(error.contains(QStringLiteral("remove it"))) << "it says what to do";
        EXPECT_EQ(services.repository, nullptr) << "nothing is served";
        EXPECT_EQ(services.broker, nullptr);
        EXPECT_TRUE(capture.contains(QStringLiteral("neither opened nor moved aside")))
            << capture.lines().join('\n').toStdString();
        EXPECT_FALSE(capture.contains(QStringLiteral("kept in memory only")));
        EXPECT_FALSE(capture.contains(QStringLiteral("is unreadable")));
        EXPECT_EQ(ownedAs(planted), before) << "left as it was";
        EXPECT_EQ(movedAside(), QStringList());
        stop();
        ASSERT_TRUE(QFile::remove(planted));
    }
}

// Anyone who may write into the data folder can plant a file there before the server makes its
// own: the server refuses such a folder, naming it, before it puts anything in it.
TEST_F(ForeignDataFileTest, ADataFolderOthersMayWriteToIsRefused) {
    const struct {
        const char* what;
        mode_t mode;
        uid_t owner;
    } cases[] = {
        {"writable by everyone", 0777, 0},
        {"writable by its group", 0770, 0},
        {"writable by everyone, with the sticky bit", 01777, 0},
        {"another user's", 0700, kOtherUser},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(data).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(data));
        const QByteArray native = QFile::encodeName(data);
        ASSERT_EQ(::chmod(native.constData(), c.mode), 0);
        ASSERT_EQ(::chown(native.constData(), c.owner == 0 ? ::geteuid() : c.owner, gid_t(-1)), 0);
        QString error;
        EXPECT_EQ(server::TavmeshServer::create(fixture.config(), &error), nullptr);
        EXPECT_TRUE(error.contains(QStringLiteral("the data folder %1 ").arg(data))) << error.toStdString();
        EXPECT_TRUE(error.contains(QStringLiteral("chmod go-w %1").arg(data))) << error.toStdString();
        EXPECT_EQ(QDir(data).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System), QStringList())
            << "nothing was put there";
    }
    // The folder made the server's own again, it starts.
    ASSERT_EQ(::chown(QFile::encodeName(data).constData(), ::geteuid(), gid_t(-1)), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(data).constData(), 0755), 0);
    EXPECT_EQ(start(), QString());
}

} // namespace
} // namespace tavmesh::test
