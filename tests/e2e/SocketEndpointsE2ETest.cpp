// Endpoints of two processes over the socket transport: this test's sender and, in a peer process,
// a receiver; both find each other through a naming folder they share.
#include "communication/CommunicationManager.h"
#include "communication/TavSender.h"
#include "core/Tavmesh.h"
#include "tests/support/EventLoopWait.h"
#include "tests/support/FakeNaming.h"
#include "tests/support/FileNaming.h"
#include "tests/support/QtPrinters.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <mutex>

using namespace tavmesh;
using test::waitUntil;

namespace {

const QString kHere = QStringLiteral("tavurl://here:alice@x.org/e2e/svc/main");
const QString kPeer = QStringLiteral("tavurl://peer:bob@x.org/e2e/svc/main");

struct Replies : SenderListener {
    std::mutex mutex;
    QList<std::pair<int, QByteArray>> received;
    void senderReceivedMessageResponse(const std::shared_ptr<TavSender>&, int number, const QString&,
                                       const QByteArray& data) override {
        std::lock_guard lock(mutex);
        received.append({number, data});
    }
    qsizetype count() {
        std::lock_guard lock(mutex);
        return received.size();
    }
};

class SocketEndpointsE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        peer_.setProgram(QStringLiteral(TAVMESH_E2E_ENDPOINT_PEER));
        peer_.setArguments({folder_.path(), kPeer, QStringLiteral("1")});
        peer_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        peer_.start();
        ASSERT_TRUE(peer_.waitForStarted(15000));
        ASSERT_TRUE(nextLine().startsWith("READY"));

        ASSERT_TRUE(Tavmesh::instance()->startWithLogin(
            QStringLiteral("u@x.org"), QStringLiteral("pw"), QStringLiteral("here"),
            QStringLiteral("https://proxy.invalid/proxy"), QStringLiteral("https://repository.invalid/repository"),
            QString(), 2, 2, CommunicationMode::create(1)));
        sender_ = CommunicationManager::instance()->createSenderFrom(TAVURL::create(kHere), TAVURL::create(kPeer),
                                                                      CommunicationMode::create(1),
                                                                      std::make_shared<CommunicationOptions>(), replies_);
        ASSERT_TRUE(sender_);
    }
    void TearDown() override {
        if (sender_) {
            sender_->stopSender();
        }
        peer_.closeWriteChannel();
        EXPECT_TRUE(peer_.waitForFinished(15000));
        EXPECT_EQ(peer_.exitCode(), 0);
        Tavmesh::stop();
    }

    // The peer's next line of output; serves this thread's loop meanwhile (the peer may be
    // answering one of its sockets).
    QByteArray nextLine() {
        waitUntil([&] { return peer_.canReadLine(); }, std::chrono::milliseconds(15000));
        return peer_.readLine().trimmed();
    }

    QTemporaryDir folder_;
    test::NamingInstall naming_{std::make_shared<test::FileNaming>(folder_.path())};
    QProcess peer_;
    std::shared_ptr<Replies> replies_ = std::make_shared<Replies>();
    std::shared_ptr<TavSender> sender_;
};

} // namespace

TEST_F(SocketEndpointsE2ETest, OneWayMessagesReachThePeerInOrder) {
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(sender_->sendData(QByteArray("message ") + QByteArray::number(i)), i);
    }
    for (int i = 1; i <= 3; ++i) {
        const QList<QByteArray> fields = nextLine().split(' ');
        ASSERT_EQ(fields.size(), 4);
        EXPECT_EQ(fields[0], QByteArray("MESSAGE"));
        EXPECT_EQ(fields[1].toInt(), i);
        EXPECT_EQ(QString::fromUtf8(fields[2]), kHere);
        EXPECT_EQ(QByteArray::fromBase64(fields[3]), QByteArray("message ") + QByteArray::number(i));
    }
}

TEST_F(SocketEndpointsE2ETest, RequestsAreAnsweredSynchronouslyAndAsynchronously) {
    EXPECT_EQ(sender_->sendRequestResponseData("ping"), QByteArray("echo:ping"));
    EXPECT_TRUE(nextLine().startsWith("REQUEST 1 "));

    // The answer to an asynchronous request travels back to this process's reply receiver.
    const int number = sender_->sendRequestData("hello");
    ASSERT_EQ(number, 2);
    ASSERT_TRUE(waitUntil([&] { return replies_->count() == 1; }, std::chrono::milliseconds(15000)));
    EXPECT_EQ(replies_->received[0].first, number);
    EXPECT_EQ(replies_->received[0].second, QByteArray("echo:hello"));
    EXPECT_TRUE(nextLine().startsWith("REQUEST 2 "));
}
