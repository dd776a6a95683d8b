// Endpoints of two processes through tavmesh-server's proxy: this test's sender and, in a peer
// process, a receiver, each on its own long poll; both find each other through a naming folder they
// share, and log in to the proxy for real.
#include "communication/CommunicationManager.h"
#include "communication/TavSender.h"
#include "core/Tavmesh.h"
#include "server/TavmeshServer.h"
#include "server/proxy/ProxyService.h"
#include "tests/e2e/LoopbackServer.h"
#include "tests/support/EventLoopWait.h"
#include "tests/support/FakeNaming.h"
#include "tests/support/FileNaming.h"
#include "tests/support/QtPrinters.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace tavmesh;
using test::waitUntil;

namespace {

const QString kHere = QStringLiteral("tavurl://here:alice@x.org/e2e/svc/main");
const QString kPeer = QStringLiteral("tavurl://peer:bob@x.org/e2e/svc/main");
// The peer's login; the server shares it between every user, as deployments do.
constexpr const char* kLogin = "peer@x.org";
constexpr const char* kPassword = "pw";

class ProxyEndpointsServerE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        const server::ServerConfig config = test::loopbackServerConfig(
            folder_.filePath(QStringLiteral("data")), QString::fromLatin1(kLogin), QString::fromLatin1(kPassword));
        server_ = server::TavmeshServer::create(config);
        ASSERT_TRUE(server_);
        server::ProxyServiceOptions options;
        options.addresses = std::make_shared<server::AddressAuthority>(server::AddressAuthority::settingsFor(config));
        service_ = std::make_shared<server::ProxyService>(options);
        server::ProxyService::install(service_, *server_->proxy());
        ASSERT_TRUE(server_->start());
        const QString proxy = QStringLiteral("http://127.0.0.1:%1/proxy").arg(server_->httpPort());

        peer_.setProgram(QStringLiteral(TAVMESH_E2E_ENDPOINT_PEER));
        peer_.setArguments({folder_.filePath(QStringLiteral("naming")), kPeer, QStringLiteral("3"), proxy});
        peer_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        peer_.start();
        ASSERT_TRUE(peer_.waitForStarted(15000));
        ASSERT_TRUE(nextLine().startsWith("READY"));

        ASSERT_TRUE(Tavmesh::instance()->startWithLogin(QString::fromLatin1(kLogin), QString::fromLatin1(kPassword),
                                                        QStringLiteral("here"), proxy,
                                                        QStringLiteral("https://repository.invalid/repository"),
                                                        QString(), 2, 2, CommunicationMode::create(3)));
        sender_ = CommunicationManager::instance()->createSenderFrom(TAVURL::create(kHere), TAVURL::create(kPeer),
                                                                      CommunicationMode::create(3),
                                                                      std::make_shared<CommunicationOptions>(), {});
        ASSERT_TRUE(sender_);
    }
    void TearDown() override {
        if (sender_) {
            EXPECT_EQ(sender_->stopSender(), 0);
        }
        peer_.closeWriteChannel();
        EXPECT_TRUE(peer_.waitForFinished(15000));
        EXPECT_EQ(peer_.exitCode(), 0);
        Tavmesh::stop();
        server_.reset();
    }

    // The peer's next line of output, this thread's loop served meanwhile.
    QByteArray nextLine() {
        waitUntil([&] { return peer_.canReadLine(); }, std::chrono::milliseconds(15000));
        return peer_.readLine().trimmed();
    }

    QTemporaryDir folder_;
    test::NamingInstall naming_{std::make_shared<test::FileNaming>(folder_.filePath(QStringLiteral("naming")))};
    std::unique_ptr<server::TavmeshServer> server_;
    std::shared_ptr<server::ProxyService> service_;
    QProcess peer_;
    std::shared_ptr<TavSender> sender_;
};

} // namespace

TEST_F(ProxyEndpointsServerE2ETest, MessagesAndRequestsCrossTheProxy) {
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(sender_->sendData(QByteArray("message ") + QByteArray::number(i)), i);
    }
    // Deliveries of one poll may overtake one another.
    QStringList seen;
    for (int i = 1; i <= 3; ++i) {
        const QList<QByteArray> fields = nextLine().split(' ');
        ASSERT_EQ(fields.size(), 4);
        EXPECT_EQ(fields[0], QByteArray("MESSAGE"));
        EXPECT_EQ(QString::fromUtf8(fields[2]), kHere);
        seen << fields[1] + ":" + QByteArray::fromBase64(fields[3]);
    }
    seen.sort();
    EXPECT_EQ(seen, QStringList({"1:message 1", "2:message 2", "3:message 3"}));

    // The reply comes back through this process's reply receiver and its own poll.
    EXPECT_EQ(sender_->sendRequestResponseData("ping"), QByteArray("echo:ping"));
    EXPECT_TRUE(nextLine().startsWith("REQUEST 4 "));
    EXPECT_EQ(service_->receivers().openPollCount(), 2) << "one poll per process";
}
