// The server's stores, set up as the program sets them up, over a data folder whose path goes
// through a symbolic link: a link to a folder is its owner's choice and is followed.
#include "core/TavLogger.h"
#include "platform/log/LogSink.h"
#include "server/BrokerService.h"
#include "server/RepositoryService.h"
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

} // namespace
} // namespace tavmesh::test
