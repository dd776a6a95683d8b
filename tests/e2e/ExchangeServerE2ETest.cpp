// File exchange between processes, over the socket transport and through tavmesh-server's proxy (run
// in this process): a sending peer and a receiving peer, each a process of its own with its own file
// store, find each other through a naming folder they share. The test drives both and compares the
// files.
#include "exchange/ExchangeSession.h"
#include "server/TavmeshServer.h"
#include "server/proxy/ProxyService.h"
#include "tests/e2e/LoopbackServer.h"
#include "tests/support/EventLoopWait.h"
#include "tests/support/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace tavmesh;
using test::waitUntil;

namespace {

const QString kInbox = QStringLiteral("tavurl://phone-b:bob@x.org/tavmesh/exchange/inbox");
constexpr std::chrono::milliseconds kPatience{60000};

// One peer process: commands go to its standard input, its lines are kept as they come.
class Peer {
public:
    // `proxy`: the proxy address, or empty for none.
    Peer(const QString& folder, const QString& device, int mode, const QString& proxy)
        : root_(folder + QLatin1Char('/') + device) {
        QDir().mkpath(root_ + QStringLiteral("/docs/inbox"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TAVMESH_DOCUMENTS_DIR"), root_ + QStringLiteral("/docs"));
        env.insert(QStringLiteral("TAVMESH_APP_SUPPORT_DIR"), root_ + QStringLiteral("/support"));
        process_.setProcessEnvironment(env);
        process_.setProgram(QStringLiteral(TAVMESH_E2E_EXCHANGE_PEER));
        QStringList arguments{folder + QStringLiteral("/naming"), device, QString::number(mode)};
        if (!proxy.isEmpty()) {
            arguments.append(proxy);
        }
        process_.setArguments(arguments);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start();
        started_ = process_.waitForStarted(15000) && !waitFor("STARTED").isNull();
    }
    ~Peer() { finish(); }

    bool started() const { return started_; }
    QString docs(const QString& path) const { return root_ + QStringLiteral("/docs/") + path; }
    void command(const QString& line) { process_.write((line + QLatin1Char('\n')).toUtf8()); }
    // The next line that starts with `prefix`, after the one the previous wait found (the lines
    // passed over are kept too); a null text when none comes in time.
    QString waitFor(const char* prefix) {
        const QString wanted = QLatin1String(prefix);
        for (;;) {
            while (read_ < lines_.size()) {
                if (lines_.at(read_++).startsWith(wanted)) {
                    return lines_.at(read_ - 1);
                }
            }
            if (!waitUntil([&] { return process_.canReadLine(); }, kPatience)) {
                ADD_FAILURE() << "no line " << prefix
                              << " after: " << lines_.join(QStringLiteral(" | ")).toStdString();
                return {};
            }
            while (process_.canReadLine()) {
                lines_.append(QString::fromUtf8(process_.readLine()).trimmed());
            }
        }
    }
    // Every line so far that starts with `prefix`.
    QStringList linesWith(const char* prefix) const {
        QStringList out;
        for (const QString& line : lines_) {
            if (line.startsWith(QLatin1String(prefix))) {
                out.append(line);
            }
        }
        return out;
    }
    void finish() {
        if (process_.state() == QProcess::NotRunning) {
            return;
        }
        process_.closeWriteChannel();
        EXPECT_TRUE(process_.waitForFinished(30000));
        EXPECT_EQ(process_.exitCode(), 0);
    }

private:
    QString root_;
    QProcess process_;
    QStringList lines_;
    qsizetype read_ = 0;
    bool started_ = false;
};

QByteArray readFrom(const QString& path, qint64 offset = 0, qint64 length = -1) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || !f.seek(offset)) {
        return {};
    }
    return length < 0 ? f.readAll() : f.read(length);
}

void write(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

QByteArray pattern(qint64 size) {
    QByteArray bytes(size, '\0');
    for (qint64 i = 0; i < size; ++i) {
        bytes[i] = char((i * 37 + i / 100000) % 253);
    }
    return bytes;
}

struct Transport {
    const char* name;
    int mode;
    bool proxy;
};

void PrintTo(const Transport& transport, std::ostream* out) {
    *out << transport.name;
}

class ExchangeServerE2ETest : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        if (GetParam().proxy) {
            // The peers' login; the server shares it between every user.
            const server::ServerConfig config = test::loopbackServerConfig(
                folder_.filePath(QStringLiteral("data")), QStringLiteral("peer@x.org"), QStringLiteral("pw"));
            server_ = server::TavmeshServer::create(config);
            ASSERT_TRUE(server_);
            server::ProxyServiceOptions options;
            options.addresses =
                std::make_shared<server::AddressAuthority>(server::AddressAuthority::settingsFor(config));
            proxyService_ = std::make_shared<server::ProxyService>(options);
            server::ProxyService::install(proxyService_, *server_->proxy());
            ASSERT_TRUE(server_->start());
            proxy_ = QStringLiteral("http://127.0.0.1:%1/proxy").arg(server_->httpPort());
        }
        sender_ = peer(QStringLiteral("phone-a"));
        receiver_ = peer(QStringLiteral("phone-b"));
        ASSERT_TRUE(sender_->started() && receiver_->started());
        receiver_->command(QStringLiteral("receive %1 inbox").arg(kInbox));
        ASSERT_EQ(receiver_->waitFor("READY"), QStringLiteral("READY"));
    }
    // Sends and answers the RESULT line.
    QString send(const QString& path, Peer* from = nullptr) {
        from = from != nullptr ? from : sender_.get();
        from->command(QStringLiteral("send %1 %2").arg(kInbox, path));
        return from->waitFor("RESULT");
    }
    QString inbox(const QString& name) const { return receiver_->docs(QStringLiteral("inbox/") + name); }
    // Sends the file as f.bin and cancels it once blocks 0 and 1 are acknowledged.
    void sendCancelledAfterBlockOne(const QByteArray& file) {
        write(sender_->docs(QStringLiteral("f.bin")), file);
        sender_->command(QStringLiteral("cancel-after 1"));
        EXPECT_EQ(send(QStringLiteral("f.bin")), QStringLiteral("RESULT 1"));
        EXPECT_EQ(receiver_->waitFor("RCV interrupted"), QStringLiteral("RCV interrupted f.bin"));
    }
    // Offers f.bin again, uncancelled: the reception resumes after block 1 and ends with the file.
    void resendResumingAfterBlockOne(const QByteArray& file) {
        sender_->command(QStringLiteral("cancel-after -1"));
        EXPECT_EQ(send(QStringLiteral("f.bin")), QStringLiteral("RESULT 1"));
        EXPECT_EQ(receiver_->waitFor("RCV offer"), QStringLiteral("RCV offer f.bin 1"));
        EXPECT_EQ(receiver_->waitFor("RCV completed"), QStringLiteral("RCV completed f.bin"));
        EXPECT_EQ(readFrom(inbox(QStringLiteral("f.bin"))), file);
    }
    std::unique_ptr<Peer> peer(const QString& device) const {
        return std::make_unique<Peer>(folder_.path(), device, GetParam().mode, proxy_);
    }

    QTemporaryDir folder_;
    // Outlives the peers.
    std::unique_ptr<server::TavmeshServer> server_;
    std::shared_ptr<server::ProxyService> proxyService_;
    QString proxy_;
    std::unique_ptr<Peer> sender_;
    std::unique_ptr<Peer> receiver_;
};

} // namespace

TEST_P(ExchangeServerE2ETest, AFileTravelsBetweenTwoProcesses) {
    const QByteArray file = pattern(1000001);
    write(sender_->docs(QStringLiteral("f.bin")), file);
    EXPECT_EQ(send(QStringLiteral("f.bin")), QStringLiteral("RESULT 1"));
    EXPECT_EQ(sender_->linesWith("SND sent").size(), 11);
    EXPECT_EQ(sender_->linesWith("SND").last(), QStringLiteral("SND completed"));
    EXPECT_EQ(receiver_->waitFor("RCV completed"), QStringLiteral("RCV completed f.bin"));
    EXPECT_EQ(readFrom(inbox(QStringLiteral("f.bin"))), file);
    if (proxyService_) {
        EXPECT_GE(proxyService_->receivers().pollsTaken(), 2) << "the peers polled the proxy";
    }
}

TEST_P(ExchangeServerE2ETest, APausedTransferWaitsForItsResume) {
    const QByteArray file = pattern(350000);
    write(sender_->docs(QStringLiteral("f.bin")), file);
    sender_->command(QStringLiteral("pause-after 0"));
    sender_->command(QStringLiteral("send %1 f.bin").arg(kInbox));
    ASSERT_FALSE(sender_->waitFor("SND paused").isNull());
    ASSERT_TRUE(
        waitUntil([&] { return QFileInfo(inbox(QStringLiteral("f.bin"))).size() == 100000; }, kPatience));
    EXPECT_EQ(sender_->linesWith("SND sent"), QStringList{QStringLiteral("SND sent 0")});
    sender_->command(QStringLiteral("resume"));
    EXPECT_EQ(sender_->waitFor("RESUMED"), QStringLiteral("RESUMED 1"));
    EXPECT_EQ(sender_->waitFor("RESULT"), QStringLiteral("RESULT 1"));
    EXPECT_EQ(sender_->linesWith("SND sent").size(), 4);
    EXPECT_EQ(receiver_->waitFor("RCV completed"), QStringLiteral("RCV completed f.bin"));
    EXPECT_EQ(readFrom(inbox(QStringLiteral("f.bin"))), file);
}

// A cancelled reception resumes on a new offer from the same sending run, after its last block.
TEST_P(ExchangeServerE2ETest, ACancelledReceptionResumesOnTheNextOffer) {
    const QByteArray file = pattern(450000);
    sendCancelledAfterBlockOne(file);
    EXPECT_EQ(sender_->linesWith("SND").last(), QStringLiteral("SND interrupted"));
    resendResumingAfterBlockOne(file);
    EXPECT_EQ(sender_->linesWith("SND sent").mid(2),
              (QStringList{QStringLiteral("SND sent 2"), QStringLiteral("SND sent 3"),
                           QStringLiteral("SND sent 4")}));
}

// The resume table outlives the receiving process: a receiver started again on the same file store
// takes the next offer of the same sending run from the block after the last one held.
TEST_P(ExchangeServerE2ETest, AReceptionResumesInARestartedReceivingProcess) {
    const QByteArray file = pattern(450000);
    sendCancelledAfterBlockOne(file);
    receiver_.reset();
    receiver_ = peer(QStringLiteral("phone-b"));
    ASSERT_TRUE(receiver_->started());
    receiver_->command(QStringLiteral("receive %1 inbox").arg(kInbox));
    ASSERT_EQ(receiver_->waitFor("READY"), QStringLiteral("READY"));
    resendResumingAfterBlockOne(file);
}

// The receiving side goes away mid-transfer: the sender aborts; a new receiver on the same address
// and folder takes the next offer of the same run from the block after the last one held, while a
// restarted sending process starts a new file.
TEST_P(ExchangeServerE2ETest, ACutReceptionResumesOnlyForTheSameSendingRun) {
    const QByteArray file = pattern(450000);
    write(sender_->docs(QStringLiteral("f.bin")), file);
    sender_->command(QStringLiteral("pause-after 1"));
    sender_->command(QStringLiteral("send %1 f.bin").arg(kInbox));
    ASSERT_FALSE(sender_->waitFor("SND paused").isNull());
    receiver_->command(QStringLiteral("stop"));
    EXPECT_EQ(receiver_->waitFor("STOPPED"), QStringLiteral("STOPPED 1"));
    sender_->command(QStringLiteral("resume"));
    EXPECT_EQ(sender_->waitFor("RESULT"), QStringLiteral("RESULT 1"));
    EXPECT_EQ(sender_->linesWith("SND").last(), QStringLiteral("SND aborted"));

    receiver_->command(QStringLiteral("receive %1 inbox").arg(kInbox));
    ASSERT_EQ(receiver_->waitFor("READY"), QStringLiteral("READY"));
    sender_->command(QStringLiteral("pause-after -1"));
    EXPECT_EQ(send(QStringLiteral("f.bin")), QStringLiteral("RESULT 1"));
    EXPECT_EQ(receiver_->waitFor("RCV offer"), QStringLiteral("RCV offer f.bin 1"));
    EXPECT_EQ(receiver_->waitFor("RCV completed"), QStringLiteral("RCV completed f.bin"));
    EXPECT_EQ(readFrom(inbox(QStringLiteral("f.bin"))), file);

    // A second file, cut after its first block; then the sending process starts again.
    write(sender_->docs(QStringLiteral("g.bin")), file);
    sender_->command(QStringLiteral("cancel-after 0"));
    EXPECT_EQ(send(QStringLiteral("g.bin")), QStringLiteral("RESULT 1"));
    sender_.reset();
    const auto restarted = peer(QStringLiteral("phone-a"));
    ASSERT_TRUE(restarted->started());
    EXPECT_EQ(send(QStringLiteral("g.bin"), restarted.get()), QStringLiteral("RESULT 1"));
    EXPECT_EQ(receiver_->waitFor("RCV offer g"), QStringLiteral("RCV offer g.bin -1"));
    EXPECT_EQ(receiver_->waitFor("RCV offer g"), QStringLiteral("RCV offer g-copy1.bin -1"));
    EXPECT_EQ(receiver_->waitFor("RCV completed g"), QStringLiteral("RCV completed g-copy1.bin"));
    EXPECT_EQ(readFrom(inbox(QStringLiteral("g-copy1.bin"))), file);
}

TEST_P(ExchangeServerE2ETest, AFullDiskRefusesTheFile) {
    write(sender_->docs(QStringLiteral("f.bin")), pattern(1000));
    receiver_->command(QStringLiteral("free 999"));
    ASSERT_EQ(receiver_->waitFor("OK"), QStringLiteral("OK"));
    EXPECT_EQ(send(QStringLiteral("f.bin")), QStringLiteral("RESULT 0"));
    EXPECT_EQ(sender_->linesWith("SND"), QStringList{QStringLiteral("SND refused")});
    EXPECT_FALSE(QFileInfo::exists(inbox(QStringLiteral("f.bin"))));
}

// A sparse file of 3 GiB: its reception, cut after the first block, resumes near its end once the
// partial file holds all but the last blocks (zeros on both sides), at offsets past 2^31.
TEST_P(ExchangeServerE2ETest, AThreeGigabyteFileTravelsAtSixtyFourBitOffsets) {
    constexpr qint64 kSize = qint64(3) << 30;
    const QString big = sender_->docs(QStringLiteral("big.bin"));
    const QByteArray tail = pattern(150000);
    write(big, "head");
    ASSERT_TRUE(QFile::resize(big, kSize));
    {
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite) && f.seek(kSize - tail.size()));
        ASSERT_EQ(f.write(tail), tail.size());
    }
    sender_->command(QStringLiteral("cancel-after 0"));
    EXPECT_EQ(send(QStringLiteral("big.bin")), QStringLiteral("RESULT 1"));
    ASSERT_EQ(receiver_->waitFor("RCV interrupted"), QStringLiteral("RCV interrupted big.bin"));

    const qint64 held = ExchangeSession::offsetOfBlock(qint32(ExchangeSession::blockCountFor(kSize)) - 3);
    ASSERT_TRUE(QFile::resize(inbox(QStringLiteral("big.bin")), held));
    sender_->command(QStringLiteral("cancel-after -1"));
    EXPECT_EQ(send(QStringLiteral("big.bin")), QStringLiteral("RESULT 1"));
    EXPECT_EQ(receiver_->waitFor("RCV offer"), QStringLiteral("RCV offer big.bin 32209"));
    EXPECT_EQ(sender_->linesWith("SND sent").mid(1),
              (QStringList{QStringLiteral("SND sent 32210"), QStringLiteral("SND sent 32211"),
                           QStringLiteral("SND sent 32212")}));
    EXPECT_EQ(receiver_->waitFor("RCV completed"), QStringLiteral("RCV completed big.bin"));
    EXPECT_EQ(QFileInfo(inbox(QStringLiteral("big.bin"))).size(), kSize);
    EXPECT_EQ(readFrom(inbox(QStringLiteral("big.bin")), 0, 4), QByteArray("head"));
    EXPECT_EQ(readFrom(inbox(QStringLiteral("big.bin")), held - 10), readFrom(big, held - 10));
}

// Mode 1: the socket transport only; mode 3: the proxy only.
INSTANTIATE_TEST_SUITE_P(Transports, ExchangeServerE2ETest,
                         ::testing::Values(Transport{"Socket", 1, false}, Transport{"Proxy", 3, true}),
                         [](const ::testing::TestParamInfo<Transport>& info) { return std::string(info.param.name); });
