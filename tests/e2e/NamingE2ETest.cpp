// Two endpoint processes register their addresses in tavmesh-server's repository and resolve each
// other through it.
#include "server/store/MemoryRepositoryStore.h"
#include "server/repository/RepositoryService.h"
#include "server/ServerServices.h"
#include "tests/e2e/LoopbackServer.h"
#include "tests/support/QtPrinters.h"
#include "server/TavmeshServer.h"
#include "tests/support/LanPeer.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace tavmesh;

namespace {

constexpr auto kLogin = "alice";
constexpr auto kPassword = "s3cret";
constexpr auto kFirst = "tavurl://phone1:ann@example.org/sondrel/voice/room1";
constexpr auto kSecond = "tavurl://phone2:bob@example.org/sondrel/voice/room1";

// One endpoint process with folders of its own.
class Peer {
public:
    Peer(const QString& repository, const char* address, int port) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TAVMESH_APP_SUPPORT_DIR"), dir_.filePath(QStringLiteral("support")));
        environment.insert(QStringLiteral("TAVMESH_DOCUMENTS_DIR"), dir_.filePath(QStringLiteral("documents")));
        process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral(TAVMESH_E2E_NAMING_PEER),
                       {repository, QString::fromLatin1(kLogin), QString::fromLatin1(kPassword),
                        QString::fromLatin1(address), QString::number(port),
                        QString::number(test::LanPeer::freePort())});
    }
    ~Peer() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    // The next line the process writes, waiting up to 30 s.
    QString line() {
        while (!process_.canReadLine()) {
            if (!process_.waitForReadyRead(30000)) {
                return QStringLiteral("(nothing)");
            }
        }
        return QString::fromUtf8(process_.readLine()).trimmed();
    }
    QString ask(const QString& command) {
        process_.write((command + QLatin1Char('\n')).toUtf8());
        return line();
    }
    int exit() {
        process_.write("exit\n");
        process_.closeWriteChannel();
        return process_.waitForFinished(30000) ? process_.exitCode() : -1;
    }

private:
    QTemporaryDir dir_;
    QProcess process_;
};

} // namespace

TEST(NamingEndToEnd, TwoProcessesResolveEachOtherThroughTheRepository) {
    QTemporaryDir data;
    auto server = server::TavmeshServer::create(test::loopbackServerConfig(
        data.filePath(QStringLiteral("data")), QString::fromLatin1(kLogin), QString::fromLatin1(kPassword)));
    ASSERT_TRUE(server);
    server::RepositoryService::install(
        std::make_shared<server::RepositoryService>(std::make_shared<server::MemoryRepositoryStore>()),
        *server->repository());
    ASSERT_TRUE(server->start());
    const QString repository = QStringLiteral("http://127.0.0.1:%1/repository").arg(server->httpPort());

    Peer first(repository, kFirst, 5001);
    Peer second(repository, kSecond, 5002);
    ASSERT_EQ(first.line(), QStringLiteral("registered"));
    ASSERT_EQ(second.line(), QStringLiteral("registered"));

    const QString proxy = QStringLiteral("http://127.0.0.1:1/proxy");
    EXPECT_EQ(first.ask(QStringLiteral("resolve ") + kSecond),
              QStringLiteral("resolved %1 127.0.0.1 5002 %2").arg(kSecond, proxy));
    EXPECT_EQ(second.ask(QStringLiteral("resolve ") + kFirst),
              QStringLiteral("resolved %1 127.0.0.1 5001 %2").arg(kFirst, proxy));
    EXPECT_EQ(second.ask(QStringLiteral("resolve tavurl://phone9:nobody@example.org/sondrel/voice/room1")),
              QStringLiteral("resolved none"));

    // Once unregistered, the repository no longer knows the address; the cache of the other still does.
    EXPECT_EQ(first.ask(QStringLiteral("unregister")), QStringLiteral("unregistered 1"));
    EXPECT_EQ(second.ask(QStringLiteral("resolve-nocache ") + kFirst), QStringLiteral("resolved none"));
    EXPECT_EQ(second.ask(QStringLiteral("resolve ") + kFirst),
              QStringLiteral("resolved %1 127.0.0.1 5001 %2").arg(kFirst, proxy));

    EXPECT_EQ(first.exit(), 0);
    EXPECT_EQ(second.exit(), 0);
}

// The repository outlives a restart of tavmesh-server on its data folder: an address registered
// before it is resolved after it, with its registering process gone and so unable to register again.
TEST(NamingEndToEnd, AnAddressRegisteredBeforeARestartIsResolvedAfterIt) {
    QTemporaryDir data;
    server::ServerConfig config = test::loopbackServerConfig(
        data.filePath(QStringLiteral("data")), QString::fromLatin1(kLogin), QString::fromLatin1(kPassword));
    const auto start = [&config]() -> std::unique_ptr<server::TavmeshServer> {
        auto server = server::TavmeshServer::create(config);
        if (!server) {
            return nullptr;
        }
        server::ServerServices::install(*server, config);
        QString error;
        if (!server->start(&error)) {
            ADD_FAILURE() << error.toStdString();
            return nullptr;
        }
        return server;
    };
    auto server = start();
    ASSERT_TRUE(server);
    // The restarted server listens where the peers were told to look.
    config.httpPort = server->httpPort();
    const QString repository = QStringLiteral("http://127.0.0.1:%1/repository").arg(server->httpPort());
    auto first = std::make_unique<Peer>(repository, kFirst, 5001);
    Peer second(repository, kSecond, 5002);
    ASSERT_EQ(first->line(), QStringLiteral("registered"));
    ASSERT_EQ(second.line(), QStringLiteral("registered"));
    first.reset();

    server.reset();
    server = start();
    ASSERT_TRUE(server);
    const QString proxy = QStringLiteral("http://127.0.0.1:1/proxy");
    EXPECT_EQ(second.ask(QStringLiteral("resolve-nocache ") + kFirst),
              QStringLiteral("resolved %1 127.0.0.1 5001 %2").arg(kFirst, proxy));
    EXPECT_EQ(second.exit(), 0);
}
