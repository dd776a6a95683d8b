// Senders and receivers of this process talking to each other directly, the communication layer left
// out: whole transfers, resumption, and the threads the two sides may be called on.
#include "exchange/ExchangeReceiver.h"
#include "exchange/ExchangeSender.h"
#include "tests/exchange/ExchangeFixture.h"
#include "tests/exchange/ExchangeListeners.h"
#include "tests/support/QtPrinters.h"

#include <QCryptographicHash>

using namespace tavmesh;

namespace {

QByteArray pattern(qint64 size) {
    QByteArray bytes(size, '\0');
    for (qint64 i = 0; i < size; ++i) {
        bytes[i] = char((i * 131 + i / 99991) % 241);
    }
    return bytes;
}

QByteArray readFrom(const QString& path, qint64 offset, qint64 length) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || !f.seek(offset)) {
        return {};
    }
    return f.read(length);
}

class ExchangeTransferTest : public test::ExchangeFixture {
protected:
    void SetUp() override {
        test::ExchangeFixture::SetUp();
        showLogsOf({"ExchangeSender", "ExchangeReceiver", "ExchangeTable"});
        ASSERT_TRUE(QDir().mkpath(docs_ + QStringLiteral("/inbox")));
        table_ = std::make_shared<ExchangeTable>();
        receiverListener_ = std::make_shared<test::RecordingExchangeReceiver>();
        receiver_ =
            ExchangeReceiver::create(receiverAddress_, QStringLiteral("inbox"), table_, receiverListener_);
        ASSERT_TRUE(receiver_);
    }

    // A sender from `own` whose requests reach the receiver as if from that address; `deliver` runs
    // each request on a thread of its choice.
    std::shared_ptr<ExchangeSender> makeSender(const std::shared_ptr<test::RecordingExchangeSender>& listener,
                                               const std::shared_ptr<TAVURL>& own,
                                               std::function<bool(qint32 request)> cut = {}) {
        auto sender = std::make_shared<ExchangeSender>(own, receiverAddress_, listener);
        auto count = std::make_shared<std::atomic<qint32>>(0);
        sender->setRequestFunction(
            [this, own, cut, count](const QByteArray& bytes) -> std::optional<QByteArray> {
                const qint32 n = (*count)++;
                if (cut && cut(n)) {
                    return std::nullopt;
                }
                auto receiver = receiver_;
                return receiver->receiverReceivedMessageRequest(nullptr, n, own->description(), bytes);
            });
        return sender;
    }
    QString inbox(const QString& name) const { return docs_ + QStringLiteral("/inbox/") + name; }

    const std::shared_ptr<TAVURL> receiverAddress_ =
        TAVURL::create(QStringLiteral("tavurl://recv:u@x.org/tavmesh/exchange/inbox"));
    const std::shared_ptr<TAVURL> senderAddress_ =
        TAVURL::create(QStringLiteral("tavurl://send:u@x.org/tavmesh/exchange/responseReceiver_1.000000"));
    std::shared_ptr<ExchangeTable> table_;
    std::shared_ptr<test::RecordingExchangeReceiver> receiverListener_;
    std::shared_ptr<ExchangeReceiver> receiver_;
};

} // namespace

// Requests handled on the sending thread, or handed to the main thread as a transport whose
// sockets live there would: the receiver never waits for the main thread, so both finish.
TEST_F(ExchangeTransferTest, AWholeFileArrivesWhereverRequestsAreHandled) {
    const QByteArray file = pattern(1000001);
    put(docs_ + QStringLiteral("/out/f.bin"), file);
    for (const bool onMain : {false, true}) {
        auto listener = std::make_shared<test::RecordingExchangeSender>();
        auto sender = std::make_shared<ExchangeSender>(senderAddress_, receiverAddress_, listener);
        sender->setRequestFunction([this, onMain](const QByteArray& bytes) -> std::optional<QByteArray> {
            if (!onMain) {
                return receiver_->receiverReceivedMessageRequest(nullptr, 1, senderAddress_->description(),
                                                                 bytes);
            }
            std::optional<QByteArray> reply;
            std::atomic<bool> done{false};
            const auto waiter = platform::RunLoop::current();
            platform::performOnMainThread([&] {
                reply = receiver_->receiverReceivedMessageRequest(nullptr, 1, senderAddress_->description(),
                                                                  bytes);
                done = true;
                waiter->wakeUp();
            });
            waiter->runUntil([&] { return done.load(); }, platform::RunLoop::kDistantFuture);
            return reply;
        });
        ASSERT_TRUE(test::sendOnThread(*sender, QStringLiteral("out/f.bin"))) << onMain;
        EXPECT_EQ(listener->log.events().size(), 1 + 11 + 1) << onMain;
        EXPECT_EQ(listener->log.events().last(), QStringLiteral("completed")) << onMain;
        const QString local = onMain ? QStringLiteral("f-copy1.bin") : QStringLiteral("f.bin");
        EXPECT_EQ(get(inbox(local)), file) << onMain;
    }
    ASSERT_TRUE(test::waitUntil(
        [&] { return receiverListener_->log.events().count(QStringLiteral("completed")) == 2; }));
    EXPECT_EQ(receiverListener_->log.events().count(QStringLiteral("received")), 22);
}

// A main thread that serves nothing holds no transfer up: only listener calls go there.
TEST_F(ExchangeTransferTest, NoRequestWaitsForTheMainThread) {
    const QByteArray file = pattern(350000);
    put(docs_ + QStringLiteral("/f.bin"), file);
    auto sender = makeSender(nullptr, senderAddress_);
    bool result = false;
    platform::Thread thread(QStringLiteral("ExchangeTestSender"),
                            [&] { result = sender->sendFile(QStringLiteral("f.bin")); });
    thread.start();
    ASSERT_TRUE(thread.join(std::chrono::seconds(60))); // blocks the main thread without serving it
    EXPECT_TRUE(result);
    EXPECT_EQ(get(inbox(QStringLiteral("f.bin"))), file);
    ASSERT_TRUE(
        test::waitUntil([&] { return receiverListener_->log.contains(QStringLiteral("completed")); }));
    EXPECT_EQ(receiverListener_->log.events().count(QStringLiteral("received")), 4);
}

// A cancelled or cut reception resumes, on a new offer from the same sending run, from the block after
// the last one held; a sender of another run (a new own address) starts a new file.
TEST_F(ExchangeTransferTest, InterruptedReceptionsResumeForTheSameSendingRun) {
    const QByteArray file = pattern(550000);
    put(docs_ + QStringLiteral("/f.bin"), file);

    auto first = std::make_shared<test::RecordingExchangeSender>();
    auto sender = makeSender(first, senderAddress_);
    first->onBlockSent = [&](const auto& session) {
        if (session->lastBlock() == 1) {
            sender->cancelExchange();
        }
    };
    ASSERT_TRUE(test::sendOnThread(*sender, QStringLiteral("f.bin")));
    EXPECT_EQ(first->log.events().last(), QStringLiteral("interrupted"));
    EXPECT_EQ(get(inbox(QStringLiteral("f.bin"))), file.left(200000));
    ASSERT_TRUE(
        test::waitUntil([&] { return receiverListener_->log.contains(QStringLiteral("interrupted")); }));

    // Cut after two more blocks (the offer and blocks 2 and 3 get through).
    auto second = std::make_shared<test::RecordingExchangeSender>();
    ASSERT_TRUE(test::sendOnThread(*makeSender(second, senderAddress_, [](qint32 n) { return n >= 3; }),
                                   QStringLiteral("f.bin")));
    EXPECT_EQ(second->log.events(), (QStringList{QStringLiteral("accepted"), QStringLiteral("sent 2"),
                                                 QStringLiteral("sent 3"), QStringLiteral("aborted")}));

    // The receiving side starts again (a new receiver on the same address and folder, and table).
    receiver_ = ExchangeReceiver::create(receiverAddress_, QStringLiteral("inbox"),
                                         std::make_shared<ExchangeTable>(), receiverListener_);
    auto third = std::make_shared<test::RecordingExchangeSender>();
    ASSERT_TRUE(test::sendOnThread(*makeSender(third, senderAddress_), QStringLiteral("f.bin")));
    EXPECT_EQ(third->log.events(), (QStringList{QStringLiteral("accepted"), QStringLiteral("sent 4"),
                                                QStringLiteral("sent 5"), QStringLiteral("completed")}));
    EXPECT_EQ(get(inbox(QStringLiteral("f.bin"))), file);

    // A restarted sending process has a new own address: a new file from block 0.
    auto restarted = std::make_shared<test::RecordingExchangeSender>();
    const auto newRun =
        TAVURL::create(QStringLiteral("tavurl://send:u@x.org/tavmesh/exchange/responseReceiver_2.000000"));
    ASSERT_TRUE(test::sendOnThread(*makeSender(restarted, newRun, [](qint32 n) { return n >= 2; }),
                                   QStringLiteral("f.bin")));
    EXPECT_EQ(restarted->log.events().value(1), QStringLiteral("sent 0"));
    // Nothing waits for the write of a block whose successor never came.
    EXPECT_TRUE(
        test::waitUntil([&] { return get(inbox(QStringLiteral("f-copy1.bin"))) == file.left(100000); }));
}

TEST_F(ExchangeTransferTest, AFullDiskRefusesTheOffer) {
    put(docs_ + QStringLiteral("/f.bin"), pattern(5000));
    receiver_->setFreeSpaceProbe([] { return qint64(4999); });
    auto listener = std::make_shared<test::RecordingExchangeSender>();
    EXPECT_FALSE(test::sendOnThread(*makeSender(listener, senderAddress_), QStringLiteral("f.bin")));
    EXPECT_EQ(listener->log.events(), QStringList{QStringLiteral("refused")});
    EXPECT_FALSE(QFileInfo::exists(inbox(QStringLiteral("f.bin"))));
}

// Offsets past 2 GiB on both sides: a sparse file of 3 GiB whose reception resumes near its end.
TEST_F(ExchangeTransferTest, AThreeGigabyteFileResumesAtSixtyFourBitOffsets) {
    constexpr qint64 kSize = qint64(3) << 30;
    const QString source = docs_ + QStringLiteral("/big.bin");
    put(source, QByteArray("head"));
    ASSERT_TRUE(QFile::resize(source, kSize));
    const QByteArray tail = pattern(ExchangeSession::kBlockSize + 1234);
    {
        QFile f(source);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.seek(kSize - tail.size()));
        ASSERT_EQ(f.write(tail), tail.size());
    }

    auto first = std::make_shared<test::RecordingExchangeSender>();
    auto sender = makeSender(first, senderAddress_);
    first->onBlockSent = [&](const auto&) { sender->cancelExchange(); };
    ASSERT_TRUE(test::sendOnThread(*sender, QStringLiteral("big.bin")));
    ASSERT_EQ(first->log.events().last(), QStringLiteral("interrupted"));

    // What lies between is zeros on both sides: the partial file grows to all but the last blocks.
    const qint64 held = ExchangeSession::offsetOfBlock(qint32(ExchangeSession::blockCountFor(kSize)) - 3);
    ASSERT_TRUE(QFile::resize(inbox(QStringLiteral("big.bin")), held));
    auto second = std::make_shared<test::RecordingExchangeSender>();
    ASSERT_TRUE(test::sendOnThread(*makeSender(second, senderAddress_), QStringLiteral("big.bin")));
    EXPECT_EQ(second->log.events(), (QStringList{QStringLiteral("accepted"), QStringLiteral("sent 32210"),
                                                 QStringLiteral("sent 32211"), QStringLiteral("sent 32212"),
                                                 QStringLiteral("completed")}));
    EXPECT_EQ(QFileInfo(inbox(QStringLiteral("big.bin"))).size(), kSize);
    EXPECT_EQ(readFrom(inbox(QStringLiteral("big.bin")), 0, 4), QByteArray("head"));
    const QByteArray end = readFrom(inbox(QStringLiteral("big.bin")), held - 10, kSize);
    EXPECT_EQ(end.size(), kSize - held + 10);
    EXPECT_EQ(end, readFrom(source, held - 10, kSize));
    EXPECT_TRUE(end.endsWith(tail));
}
