// The server's stores, set up as the program sets them up, over a data folder whose path goes
// through a symbolic link: a link to a folder is its owner's choice and is followed, a link in
// place of a database file is refused and left where it is.
#include "core/TavLogger.h"
#include "platform/log/LogSink.h"
#include "server/broker/BrokerService.h"
#include "server/repository/RepositoryService.h"
#include "server/ServerServices.h"
#include "server/store/SqliteBrokerStore.h"
#include "server/store/SqliteRepositoryStore.h"
#include "tests/server/ServerFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tavmesh::test {
namespace {

using namespace std::chrono_literals;

const QString kRepositoryFile = QString::fromLatin1(server::SqliteRepositoryStore::kFileName);
const QString kBrokerFile = QString::fromLatin1(server::SqliteBrokerStore::kFileName);

bool link(const QString& target, const QString& at) {
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()) == 0;
}

// The data folder is "<link>/data", where the link leads to the folder "home" beside it.
class LinkedDataFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Before the loggers are made: the test reads the stores' error lines.
        TavLogger::setDefaultLevel(QStringLiteral("ERROR"));
        home = QDir(fixture.folder()).filePath("home");
        ASSERT_TRUE(QDir().mkpath(home));
        ASSERT_TRUE(link(home, QDir(fixture.folder()).filePath("link")));
        fixture.config().dataDir = QDir(fixture.folder()).filePath("link/data");
        realData = QDir(home).filePath("data");
    }
    void start() {
        stop();
        server = server::TavmeshServer::create(fixture.config());
        ASSERT_TRUE(server);
        services = server::ServerServices::install(*server, fixture.config());
        ASSERT_TRUE(services.repository && services.broker);
    }
    void stop() {
        services = {};
        server.reset();
    }
    QStringList movedAside() const {
        return QDir(realData).entryList({QStringLiteral("*.unreadable-*")}, QDir::AllEntries | QDir::System);
    }

    ServerFixture fixture;
    QString home;
    QString realData;
    std::unique_ptr<server::TavmeshServer> server;
    server::ServerServices services;
};

TEST_F(LinkedDataFolderTest, TheStoresKeepTheirEntriesAcrossARestart) {
    platform::LogCapture capture;
    start();
    auto room = ResourceDescription::create();
    room->setUid(QStringLiteral("lobby"));
    room->setResName(QStringLiteral("lobby"));
    ASSERT_EQ(services.repository->store()->registerEntry("UserStore", room, "ann", 600s, false),
              server::RepositoryStore::RegisterResult::Stored);
    server::BrokerTopicEntry topic;
    topic.name = QStringLiteral("room");
    topic.owner = QStringLiteral("ann");
    ASSERT_TRUE(services.broker->store()->registerTopic(topic));

    start();
    EXPECT_EQ(services.repository->store()->count("UserStore"), 1);
    const server::BrokerTopicList topics = services.broker->store()->topics();
    ASSERT_EQ(topics.size(), 1);
    EXPECT_EQ(topics.at(0)->name, QStringLiteral("room"));
    EXPECT_TRUE(QFileInfo(QDir(realData).filePath(kRepositoryFile)).size() > 0);
    EXPECT_TRUE(QFileInfo(QDir(realData).filePath(kBrokerFile)).size() > 0);
    EXPECT_EQ(movedAside(), QStringList());
    EXPECT_EQ(capture.lines().filter(QStringLiteral("ERROR")), QStringList()) << "no error at either start";
}

// Each database file a link to a file elsewhere: neither is opened, moved or written, and the
// server does not start on it, saying which file.
TEST_F(LinkedDataFolderTest, ALinkInPlaceOfADatabaseFileIsRefusedAndLeftAsItIs) {
    ASSERT_TRUE(QDir().mkpath(realData));
    const QString elsewhere = QDir(fixture.folder()).filePath("elsewhere");
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    for (const QString& file : {kRepositoryFile, kBrokerFile}) {
        QFile chosen(QDir(elsewhere).filePath(file));
        ASSERT_TRUE(chosen.open(QIODevice::WriteOnly));
        chosen.write("not theirs");
        chosen.close();
        ASSERT_TRUE(link(chosen.fileName(), QDir(realData).filePath(file)));
    }

    for (const QString& file : {kRepositoryFile, kBrokerFile}) {
        SCOPED_TRACE(file.toStdString());
        platform::LogCapture capture;
        server = server::TavmeshServer::create(fixture.config());
        ASSERT_TRUE(server);
        services = server::ServerServices::install(*server, fixture.config());
        const QString given = QDir(fixture.config().dataDir).filePath(file);
        EXPECT_TRUE(services.error.startsWith(given + QStringLiteral(" is a symbolic link")))
            << services.error.toStdString();
        EXPECT_EQ(services.repository, nullptr);
        EXPECT_TRUE(capture.contains(given + QStringLiteral(" is a symbolic link, refused")))
            << capture.lines().join('\n').toStdString();
        EXPECT_TRUE(QFileInfo(QDir(realData).filePath(file)).isSymLink());
        QFile chosen(QDir(elsewhere).filePath(file));
        ASSERT_TRUE(chosen.open(QIODevice::ReadOnly));
        EXPECT_EQ(chosen.readAll(), QByteArray("not theirs"));
        EXPECT_FALSE(capture.contains(QStringLiteral("kept in memory only")));
        EXPECT_FALSE(capture.contains(QStringLiteral("keeps nothing across a restart")));
        EXPECT_FALSE(capture.contains(QStringLiteral("is unreadable")));
        EXPECT_EQ(movedAside(), QStringList());
        stop();
        // The next file is refused once this one is the server's own.
        ASSERT_TRUE(QFile::remove(QDir(realData).filePath(file)));
    }
}

} // namespace
} // namespace tavmesh::test
