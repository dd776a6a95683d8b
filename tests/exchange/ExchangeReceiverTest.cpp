#include "exchange/ExchangeReceiver.h"

#include "exchange/ExchangeMessages.h"
#include "exchange/MetadataList.h"
#include "tests/exchange/ExchangeFixture.h"
#include "tests/exchange/ExchangeListeners.h"
#include "tests/support/EventLoopWait.h"
#include "tests/support/QtPrinters.h"

#include <atomic>
#include <future>
#include <thread>

using namespace tavmesh;

namespace {

// Bytes that differ from block to block, so that a block written at a wrong offset shows.
QByteArray pattern(qint64 size, int seed = 1) {
    QByteArray bytes(size, '\0');
    for (qint64 i = 0; i < size; ++i) {
        bytes[i] = char((i * 31 + i / 100000 * 7 + seed) % 251);
    }
    return bytes;
}

QByteArray blockOf(const QByteArray& file, qint32 n) {
    return file.mid(ExchangeSession::offsetOfBlock(n), ExchangeSession::kBlockSize);
}

class ExchangeReceiverTest : public test::ExchangeFixture {
protected:
    void SetUp() override {
        test::ExchangeFixture::SetUp();
        showLogsOf({"ExchangeReceiver", "ExchangeTable"});
        ASSERT_TRUE(QDir().mkpath(docs_ + QStringLiteral("/inbox")));
        table_ = std::make_shared<ExchangeTable>();
        listener_ = std::make_shared<test::RecordingExchangeReceiver>();
        receiver_ = makeReceiver();
        ASSERT_TRUE(receiver_);
    }

    std::shared_ptr<ExchangeReceiver>
    makeReceiver(const QString& address = QStringLiteral("tavurl://recv:u@x.org/tavmesh/exchange/inbox")) {
        return ExchangeReceiver::create(TAVURL::create(address), QStringLiteral("inbox"), table_, listener_);
    }

    // The reply's parameters, or ["none"] for an empty reply and ["unreadable"] for bytes that are no
    // message.
    QStringList ask(const QByteArray& request, const QString& from = QString()) {
        const auto reply =
            receiver_->receiverReceivedMessageRequest(nullptr, 7, from.isNull() ? sender_ : from, request);
        if (!reply || reply->isEmpty()) {
            return {QStringLiteral("none")};
        }
        const auto m = ExchangeMessages::read(*reply);
        if (!m) {
            return {QStringLiteral("unreadable")};
        }
        QStringList out;
        for (int n = 1; n <= m->getParameterCount(); ++n) {
            out.append(ExchangeMessages::parameter(*m, n));
        }
        return out;
    }
    // The session id of an accepted offer (and its first block wanted), or a null text.
    QString offer(const QString& name, qint64 size, qint32* first = nullptr,
                  const QString& from = QString()) {
        const QStringList reply = ask(ExchangeMessages::offer(name, size, 1700000000), from);
        if (reply.size() != 3 || reply.at(0) != QLatin1String("accept")) {
            return {};
        }
        if (first != nullptr) {
            *first = reply.at(2).toInt();
        }
        return reply.at(1);
    }
    QStringList block(const QString& session, qint32 n, const QByteArray& bytes,
                      const QString& from = QString()) {
        return ask(ExchangeMessages::block(session, n, bytes), from);
    }
    QStringList finish(const QString& session, qint32 total, const QString& from = QString()) {
        return ask(ExchangeMessages::finish(session, total), from);
    }
    QString inbox(const QString& name) const { return docs_ + QStringLiteral("/inbox/") + name; }
    // The listener's calls are posted: wait until they have all come.
    void waitForEvents(qsizetype count) {
        ASSERT_TRUE(test::waitUntil([&] { return listener_->log.events().size() >= count; }))
            << listener_->log.events().join(QStringLiteral(", ")).toStdString();
    }

    const QString sender_ =
        QStringLiteral("tavurl://send:u@x.org/tavmesh/exchange/responseReceiver_1.000000");
    const QString other_ = QStringLiteral("tavurl://send:u@x.org/tavmesh/exchange/responseReceiver_2.000000");
    std::shared_ptr<ExchangeTable> table_;
    std::shared_ptr<test::RecordingExchangeReceiver> listener_;
    std::shared_ptr<ExchangeReceiver> receiver_;
};

} // namespace

TEST_F(ExchangeReceiverTest, OffersGetALocalFileOfTheirOwn) {
    put(inbox(QStringLiteral("report.final.pdf")), "x");
    put(inbox(QStringLiteral("report-copy1.final.pdf")), "x");
    put(inbox(QStringLiteral("notes")), "x");
    struct Case {
        const char* offered;
        const char* local; // null: refused
    };
    const Case cases[] = {
        {"report.final.pdf", "report-copy2.final.pdf"},
        {"notes", "notes-copy1"},
        {"fresh.txt", "fresh.txt"},
        {"a/b.txt", nullptr},
        {"../b.txt", nullptr},
        {"", nullptr},
        {"..", nullptr},
    };
    for (const Case& c : cases) {
        listener_->offered.reset();
        const QString session = offer(QString::fromUtf8(c.offered), 10);
        if (c.local == nullptr) {
            EXPECT_TRUE(session.isNull()) << c.offered;
            continue;
        }
        ASSERT_FALSE(session.isNull()) << c.offered;
        EXPECT_LE(session.toLongLong(), 2147483646);
        ASSERT_TRUE(listener_->offered);
        EXPECT_EQ(listener_->offered->localFileName(), QLatin1String(c.local));
        EXPECT_EQ(listener_->offered->recvdFileName(), QString::fromUtf8(c.offered));
        EXPECT_EQ(QFileInfo(inbox(QLatin1String(c.local))).size(), 0) << c.local;
    }
    EXPECT_FALSE(QFileInfo::exists(docs_ + QStringLiteral("/b.txt")));
}

TEST_F(ExchangeReceiverTest, AWholeTransferWritesEveryBlockInPlace) {
    const QByteArray file = pattern(250001);
    qint32 first = -5;
    const QString session = offer(QStringLiteral("f.bin"), file.size(), &first);
    ASSERT_FALSE(session.isNull());
    EXPECT_EQ(first, 0);
    EXPECT_EQ(listener_->offered->totalBlocks(), 3);
    EXPECT_EQ(listener_->offered->currentStatus(), ExchangeStatusTransferring);
    for (qint32 n = 0; n < 3; ++n) {
        EXPECT_EQ(block(session, n, blockOf(file, n)),
                  (QStringList{session, QString::number(n), QStringLiteral("ok")}));
    }
    EXPECT_EQ(finish(session, 3), (QStringList{session, QStringLiteral("ok")}));
    EXPECT_EQ(get(inbox(QStringLiteral("f.bin"))), file);
    waitForEvents(4);
    EXPECT_EQ(listener_->log.events(),
              (QStringList{QStringLiteral("received"), QStringLiteral("received"), QStringLiteral("received"),
                           QStringLiteral("completed")}));
    EXPECT_FALSE(listener_->log.offMain());
    // The entry went with the finish: the same offer again is a new file.
    EXPECT_FALSE(offer(QStringLiteral("f.bin"), file.size()).isNull());
    EXPECT_EQ(listener_->offered->localFileName(), QStringLiteral("f-copy1.bin"));
}

TEST_F(ExchangeReceiverTest, AnEmptyFileFinishesAtOnce) {
    qint32 first = -5;
    const QString session = offer(QStringLiteral("empty"), 0, &first);
    ASSERT_FALSE(session.isNull());
    EXPECT_EQ(first, 0);
    EXPECT_EQ(finish(session, 0), (QStringList{session, QStringLiteral("ok")}));
    waitForEvents(1);
    EXPECT_EQ(listener_->log.events(), QStringList{QStringLiteral("completed")});
}

// Anything but the next block, whole (or the exact rest of the file for the last one), ends the
// session; its file and resume entry stay.
TEST_F(ExchangeReceiverTest, BlocksOutOfOrderOrOfTheWrongSizeAreRejected) {
    const QByteArray file = pattern(250000);
    struct Case {
        const char* what;
        qint32 number;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"skips a block", 2, blockOf(file, 1)},
        {"short, not the last", 1, blockOf(file, 1).left(99999)},
        {"last, one byte too many", 2, blockOf(file, 2) + "x"},
        {"last, one byte short", 2, blockOf(file, 2).chopped(1)},
        {"beyond the file", 3, QByteArray(100000, 'x')},
        {"repeated", 0, blockOf(file, 0)},
    };
    for (const Case& c : cases) {
        QFile::remove(inbox(QStringLiteral("f.bin")));
        QFile::remove(tablePath()); // a table that forgot earlier cases
        table_ = std::make_shared<ExchangeTable>();
        receiver_ = makeReceiver();
        const QString session = offer(QStringLiteral("f.bin"), file.size());
        ASSERT_FALSE(session.isNull()) << c.what;
        ASSERT_EQ(block(session, 0, blockOf(file, 0)).value(2), QStringLiteral("ok"));
        if (c.number >= 2) {
            ASSERT_EQ(block(session, 1, blockOf(file, 1)).value(2), QStringLiteral("ok"));
        }
        const qint32 last = c.number >= 2 ? 1 : 0;
        EXPECT_EQ(block(session, c.number, c.bytes),
                  (QStringList{session, QString::number(last), QStringLiteral("error")}))
            << c.what;
        // Gone: whatever comes next for it is rejected with 0.
        EXPECT_EQ(block(session, last + 1, blockOf(file, last + 1)),
                  (QStringList{session, QStringLiteral("0"), QStringLiteral("error")}))
            << c.what;
        EXPECT_EQ(get(inbox(QStringLiteral("f.bin"))), file.left(ExchangeSession::offsetOfBlock(last + 1)))
            << c.what;
        qint32 first = -5;
        EXPECT_FALSE(offer(QStringLiteral("f.bin"), file.size(), &first).isNull()) << c.what;
        EXPECT_EQ(first, last + 1) << c.what;
    }
    EXPECT_TRUE(test::waitUntil([&] {
        return listener_->log.contains(QStringLiteral("aborted")) &&
               listener_->log.contains(QStringLiteral("aborted unknown"));
    }));
}

// A repeated offer of a part-received file resumes after its last whole block, over the half one.
TEST_F(ExchangeReceiverTest, ARepeatedOfferResumesAfterTheWholeBlocksHeld) {
    const QByteArray file = pattern(300000);
    ASSERT_FALSE(offer(QStringLiteral("f.bin"), file.size()).isNull());
    put(inbox(QStringLiteral("f.bin")), file.left(250000));
    qint32 first = -5;
    const QString session = offer(QStringLiteral("f.bin"), file.size(), &first);
    ASSERT_FALSE(session.isNull());
    EXPECT_EQ(first, 2);
    EXPECT_EQ(listener_->offered->localFileName(), QStringLiteral("f.bin"));
    EXPECT_EQ(listener_->offered->lastBlock(), 1);
    // Offers from another run of the sender, or to another receiver, start files of their own.
    EXPECT_FALSE(offer(QStringLiteral("f.bin"), file.size(), nullptr, other_).isNull());
    EXPECT_EQ(listener_->offered->localFileName(), QStringLiteral("f-copy1.bin"));
    auto second = makeReceiver(QStringLiteral("tavurl://recv:u@x.org/tavmesh/exchange/other"));
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->receiverReceivedMessageRequest(
        nullptr, 1, sender_, ExchangeMessages::offer(QStringLiteral("f.bin"), file.size(), 1700000000)));
    EXPECT_EQ(listener_->offered->localFileName(), QStringLiteral("f-copy2.bin"));

    EXPECT_EQ(block(session, 2, blockOf(file, 2)).value(2), QStringLiteral("ok"));
    EXPECT_EQ(finish(session, 3).value(1), QStringLiteral("ok"));
    EXPECT_EQ(get(inbox(QStringLiteral("f.bin"))), file);
}

TEST_F(ExchangeReceiverTest, OffersNeedTheFreeSpaceOfWhatIsMissing) {
    qint64 free = 1000;
    receiver_->setFreeSpaceProbe([&free] { return free; });
    EXPECT_TRUE(offer(QStringLiteral("over"), 1001).isNull());
    EXPECT_FALSE(QFileInfo::exists(inbox(QStringLiteral("over"))));
    const QString exact = offer(QStringLiteral("exact"), 1000);
    EXPECT_FALSE(exact.isNull());
    // The transfer under way has taken the room: even one byte more does not fit beside it.
    EXPECT_TRUE(offer(QStringLiteral("more"), 1).isNull());
    ASSERT_EQ(block(exact, 0, QByteArray(1000, 'e')).value(2), QStringLiteral("ok"));
    ASSERT_TRUE(test::waitUntil([&] { return QFileInfo(inbox(QStringLiteral("exact"))).size() == 1000; }));
    free = 0; // the volume holds the written bytes now
    EXPECT_TRUE(offer(QStringLiteral("empty"), 0).isNull()) << "a full volume takes no new file";
    free = 1;
    EXPECT_FALSE(offer(QStringLiteral("empty"), 0).isNull());
    free = -1; // unreadable
    EXPECT_TRUE(offer(QStringLiteral("any"), 0).isNull());

    // A resumed reception needs room for its missing part only.
    receiver_ = makeReceiver();
    receiver_->setFreeSpaceProbe([&free] { return free; });
    free = 150000;
    ASSERT_FALSE(offer(QStringLiteral("big"), 150000).isNull());
    put(inbox(QStringLiteral("big")), QByteArray(149000, 'x'));
    free = 999;
    EXPECT_TRUE(offer(QStringLiteral("big"), 150000).isNull());
    free = 1000;
    EXPECT_FALSE(offer(QStringLiteral("big"), 150000).isNull());
    EXPECT_EQ(listener_->offered->localFileName(), QStringLiteral("big"));
}

// Transfers under way are bounded per sender and in all; one that ends makes room again.
TEST_F(ExchangeReceiverTest, TheTransfersASenderMayHoldAreBounded) {
    receiver_->setLimits({2, 3, std::chrono::minutes(5)});
    const QString third = QStringLiteral("tavurl://send:u@x.org/tavmesh/exchange/responseReceiver_3.000000");
    const QString a = offer(QStringLiteral("a"), 0);
    ASSERT_FALSE(a.isNull());
    EXPECT_FALSE(offer(QStringLiteral("b"), 0).isNull());
    EXPECT_TRUE(offer(QStringLiteral("c"), 0).isNull());
    EXPECT_TRUE(capture_.contains(QStringLiteral("has 2 transfers under way")));
    EXPECT_FALSE(offer(QStringLiteral("d"), 0, nullptr, other_).isNull());
    EXPECT_TRUE(offer(QStringLiteral("e"), 0, nullptr, third).isNull());
    EXPECT_TRUE(capture_.contains(QStringLiteral("3 transfers are under way")));
    ASSERT_EQ(finish(a, 0).value(1), QStringLiteral("ok"));
    EXPECT_FALSE(offer(QStringLiteral("c"), 0).isNull());
}

// A transfer whose sender went quiet is dropped as aborted; a later offer resumes into its file.
TEST_F(ExchangeReceiverTest, AnIdleTransferExpires) {
    receiver_->setLimits({16, 128, std::chrono::milliseconds(100)});
    const QByteArray file = pattern(150000);
    const QString session = offer(QStringLiteral("f.bin"), file.size());
    ASSERT_EQ(block(session, 0, blockOf(file, 0)).value(2), QStringLiteral("ok"));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(block(session, 1, blockOf(file, 1)),
              (QStringList{session, QStringLiteral("0"), QStringLiteral("error")}));
    EXPECT_TRUE(capture_.contains(QStringLiteral("Dropping exchange session %1").arg(session)));
    EXPECT_TRUE(test::waitUntil([&] { return listener_->log.contains(QStringLiteral("aborted")); }));
    qint32 first = -5;
    EXPECT_FALSE(offer(QStringLiteral("f.bin"), file.size(), &first).isNull());
    EXPECT_EQ(first, 1);
    EXPECT_EQ(listener_->offered->localFileName(), QStringLiteral("f.bin"));
}

// The listener decides an offer without holding up the receiver: another thread's requests are
// answered meanwhile (the offer being decided counts against the limits), and the listener may call
// the receiver itself.
TEST_F(ExchangeReceiverTest, AnOfferBeingDecidedHoldsUpNoOtherRequest) {
    receiver_->setLimits({1, 128, std::chrono::minutes(5)});
    std::atomic<bool> nested{false};
    std::optional<QStringList> meanwhile;
    listener_->accept = [&](const std::shared_ptr<ExchangeSessionMutable>&) {
        if (nested.exchange(true)) {
            return true;
        }
        std::promise<QStringList> answered;
        std::thread other([&] { answered.set_value(ask(ExchangeMessages::offer(QStringLiteral("g"), 1, 1))); });
        auto reply = answered.get_future();
        if (reply.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
            meanwhile = reply.get();
            receiver_->setFreeSpaceProbe([] { return qint64(1) << 40; });
        }
        other.join();
        return true;
    };
    EXPECT_FALSE(offer(QStringLiteral("f"), 1).isNull());
    ASSERT_TRUE(meanwhile) << "the other request waited for the decision";
    EXPECT_EQ(*meanwhile, QStringList{QStringLiteral("refuse")});
}

// Offers of one name go on to the next free copy, also past a copy made by someone else.
TEST_F(ExchangeReceiverTest, RepeatedOffersOfOneNameTakeTheNextFreeCopy) {
    put(inbox(QStringLiteral("n.txt")), "x");
    put(inbox(QStringLiteral("n-copy3.txt")), "x");
    QStringList locals;
    for (int i = 0; i < 4; ++i) {
        // Sizes of their own: these are no repeats of one offer, which would resume.
        ASSERT_FALSE(offer(QStringLiteral("n.txt"), i).isNull());
        locals.append(listener_->offered->localFileName());
    }
    EXPECT_EQ(locals, (QStringList{QStringLiteral("n-copy1.txt"), QStringLiteral("n-copy2.txt"),
                                   QStringLiteral("n-copy4.txt"), QStringLiteral("n-copy5.txt")}));
}

TEST_F(ExchangeReceiverTest, AFinishIsJudgedOnTheBytesHeld) {
    const QByteArray file = pattern(150000);
    const QString session = offer(QStringLiteral("f.bin"), file.size());
    ASSERT_EQ(block(session, 0, blockOf(file, 0)).value(2), QStringLiteral("ok"));
    EXPECT_EQ(finish(session, 2), (QStringList{session, QStringLiteral("error")})); // not lastBlock + 1
    EXPECT_EQ(finish(session, 1), (QStringList{session, QStringLiteral("error")})); // gone after the first

    const QString again = offer(QStringLiteral("f.bin"), file.size());
    ASSERT_FALSE(again.isNull());
    ASSERT_EQ(block(again, 1, blockOf(file, 1)).value(2), QStringLiteral("ok"));
    // The last write ends before the finish is judged; the file was cut meanwhile.
    ASSERT_TRUE(
        test::waitUntil([&] { return QFileInfo(inbox(QStringLiteral("f.bin"))).size() == file.size(); }));
    ASSERT_TRUE(QFile::resize(inbox(QStringLiteral("f.bin")), 120000));
    EXPECT_EQ(finish(again, 2), (QStringList{again, QStringLiteral("error")}));
    waitForEvents(5);
    EXPECT_FALSE(listener_->log.contains(QStringLiteral("completed")));
}

TEST_F(ExchangeReceiverTest, ACancellationIsConfirmedAndLeavesTheFileToResume) {
    const QByteArray file = pattern(250000);
    const QString session = offer(QStringLiteral("f.bin"), file.size());
    ASSERT_EQ(block(session, 0, blockOf(file, 0)).value(2), QStringLiteral("ok"));
    const auto cancelled = listener_->offered;
    EXPECT_EQ(ask(ExchangeMessages::cancellation(session)), (QStringList{session, QStringLiteral("ok")}));
    EXPECT_EQ(cancelled->currentStatus(), ExchangeStatusCancelled);
    EXPECT_EQ(ask(ExchangeMessages::cancellation(session)), (QStringList{session, QStringLiteral("error")}));
    waitForEvents(3);
    EXPECT_EQ(listener_->log.events(), (QStringList{QStringLiteral("received"), QStringLiteral("interrupted"),
                                                    QStringLiteral("aborted unknown")}));
    qint32 first = -5;
    EXPECT_FALSE(offer(QStringLiteral("f.bin"), file.size(), &first).isNull());
    EXPECT_EQ(first, 1);
}

// Only the sender a session was offered by may move it on; others are rejected and change nothing.
TEST_F(ExchangeReceiverTest, RequestsFromAnotherSenderLeaveTheSessionAlone) {
    const QByteArray file = pattern(150000);
    const QString session = offer(QStringLiteral("f.bin"), file.size());
    for (const QString& from : {other_, QStringLiteral("not an address")}) {
        EXPECT_EQ(block(session, 0, blockOf(file, 0), from),
                  (QStringList{session, QStringLiteral("0"), QStringLiteral("error")}));
        EXPECT_EQ(finish(session, 0, from), (QStringList{session, QStringLiteral("error")}));
        EXPECT_EQ(ask(ExchangeMessages::cancellation(session), from),
                  (QStringList{session, QStringLiteral("error")}));
    }
    EXPECT_EQ(block(session, 0, blockOf(file, 0)).value(2), QStringLiteral("ok"));
    EXPECT_EQ(block(session, 1, blockOf(file, 1)).value(2), QStringLiteral("ok"));
    EXPECT_EQ(finish(session, 2).value(1), QStringLiteral("ok"));
    waitForEvents(3);
    EXPECT_EQ(listener_->log.events(), (QStringList{QStringLiteral("received"), QStringLiteral("received"),
                                                    QStringLiteral("completed")}));
}

TEST_F(ExchangeReceiverTest, DeclinedOffersAndUnsavedTablesAreRefused) {
    listener_->accept = [](const auto&) { return false; };
    EXPECT_TRUE(offer(QStringLiteral("declined"), 10).isNull());
    EXPECT_TRUE(QFileInfo::exists(inbox(QStringLiteral("declined"))));

    listener_->accept = [](const auto&) { return true; };
    ASSERT_TRUE(QDir().mkpath(tablePath()));
    EXPECT_TRUE(offer(QStringLiteral("unsaved"), 10).isNull());
    EXPECT_TRUE(capture_.contains(QStringLiteral("Error saving exchange table to file exchRcvTable.xml")));
}

TEST_F(ExchangeReceiverTest, AFailedWriteRejectsWhatFollows) {
    // The local file turns into a folder before the first block comes.
    listener_->accept = [this](const std::shared_ptr<ExchangeSessionMutable>& session) {
        const QString local = inbox(session->localFileName());
        return QFile::remove(local) && QDir().mkpath(local);
    };
    const QByteArray file = pattern(150000);
    const QString session = offer(QStringLiteral("f.bin"), file.size());
    ASSERT_FALSE(session.isNull());
    EXPECT_EQ(block(session, 0, blockOf(file, 0)).value(2), QStringLiteral("ok")); // answered before written
    EXPECT_EQ(block(session, 1, blockOf(file, 1)),
              (QStringList{session, QStringLiteral("-1"), QStringLiteral("error")}));

    const QString second = offer(QStringLiteral("g.bin"), 10);
    ASSERT_FALSE(second.isNull());
    EXPECT_EQ(block(second, 0, QByteArray(10, 'g')).value(2), QStringLiteral("ok"));
    EXPECT_EQ(finish(second, 1), (QStringList{second, QStringLiteral("error")}));
    EXPECT_EQ(ask(ExchangeMessages::cancellation(second)).value(1), QStringLiteral("error"));
}

TEST_F(ExchangeReceiverTest, MetadataAndIncompleteRequests) {
    MetadataList metadata(MetadataList::Dictionary{{QStringLiteral("k"), {QStringLiteral("v")}}});
    ASSERT_EQ(ask(ExchangeMessages::offer(QStringLiteral("m1"), 1, 1, metadata.xml())).value(0),
              QStringLiteral("accept"));
    ASSERT_TRUE(listener_->offered->metadata());
    EXPECT_EQ(listener_->offered->metadata()->metadata(), metadata.metadata());
    ASSERT_EQ(ask(ExchangeMessages::offer(QStringLiteral("m2"), 1, 1, QStringLiteral("<broken"))).value(0),
              QStringLiteral("accept"));
    EXPECT_FALSE(listener_->offered->metadata());
    ASSERT_EQ(ask(ExchangeMessages::offer(QStringLiteral("m3"), 1, 1)).value(0), QStringLiteral("accept"));
    EXPECT_FALSE(listener_->offered->metadata());

    const QString session = offer(QStringLiteral("short"), 10);
    const auto request = [](const char* operation, QStringList parameters) {
        NetworkMessageXml m(QStringLiteral("0"), QLatin1String(operation), QLatin1String(kMsgTypeRequest),
                            QString());
        for (const QString& p : parameters) {
            m.addPayload(p);
        }
        return m.encode();
    };
    EXPECT_EQ(ask(request("TransferRequest", {QStringLiteral("x"), QStringLiteral("1")})),
              QStringList{QStringLiteral("refuse")});
    EXPECT_EQ(
        ask(request("TransferRequest", {QStringLiteral("x"), QStringLiteral("-1"), QStringLiteral("1")})),
        QStringList{QStringLiteral("refuse")});
    EXPECT_EQ(ask(request("ExchangeData", {})),
              (QStringList{QString(QLatin1String("")), QStringLiteral("0"), QStringLiteral("error")}));
    EXPECT_EQ(ask(request("TransferFinish", {session})), (QStringList{session, QStringLiteral("error")}));
    EXPECT_EQ(ask(request("CancelTransfer", {})),
              (QStringList{QString(QLatin1String("")), QStringLiteral("error")}));
    EXPECT_EQ(ask(request("Other", {session})), QStringList{QStringLiteral("none")});
    EXPECT_EQ(ask("not a message"), QStringList{QStringLiteral("none")});
}
