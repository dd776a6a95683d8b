/*
 * Exercises ExchangeSender against a scripted receiver held in memory: the sender's request
 * function hands encoded messages to ScriptedReceiver, whose returned bytes become the reply. A
 * transfer goes offer, blocks from the accepted first block on, then finish, with a cancel request
 * replacing the next block when asked. The tests judge it from three sides: the requests the
 * receiver recorded, the events the listener logged, and the result of sendFile. Requests arrive
 * on the sending thread while the test may be reading them, so the recorded list is guarded by a
 * mutex. Files are written below docs_ before each send, and their sizes are chosen around a block
 * size of 100000 bytes.
 */
#include "exchange/ExchangeSender.h"

#include "exchange/ExchangeMessages.h"
#include "tests/exchange/ExchangeFixture.h"
#include "tests/exchange/ExchangeListeners.h"
#include "tests/support/QtPrinters.h"

using namespace tavmesh;

namespace {

// A receiver that answers as told and keeps every request; by default it accepts (session "S", from
// block `first`), takes every block and confirms the finish and the cancellation.
class ScriptedReceiver {
public:
    using Answer = std::function<std::optional<QByteArray>(const NetworkMessage&, int index)>;

    // Records the request before choosing a reply, so a request that gets no answer still counts
    // in summary() and requests(). The lock is held while `answer` runs and std::mutex is not
    // recursive: an `answer` callback must not call summary(), requests() or this operator on the
    // same receiver, or it would deadlock.
    std::optional<QByteArray> operator()(const QByteArray& bytes) {
        const auto request = ExchangeMessages::read(bytes);
        if (!request) {
            ADD_FAILURE() << "the sender sent no message";
            return std::nullopt;
        }
        std::lock_guard lock(mutex_);
        requests_.append(request);
        // Taken after the append, so the first request, the offer, has index 0.
        const int index = int(requests_.size()) - 1;
        if (answer) {
            if (auto reply = answer(*request, index)) {
                // The test is isNull(), not isEmpty(): QByteArray("") is empty but not null and is
                // passed on as a real reply of zero bytes, which is a different case from no
                // reply.
                return reply->isNull() ? std::nullopt : reply;
            }
        }
        return standard(*request);
    }

    // Picks the confirming reply by operation name. A block is acknowledged with the number read
    // from its own second parameter, so resent and resumed blocks are answered correctly too.
    // Whatever is not an offer, block or finish gets the cancellation reply.
    std::optional<QByteArray> standard(const NetworkMessage& request) const {
        const QString op = request.msgOperation();
        if (op == QLatin1String("TransferRequest")) {
            return ExchangeMessages::acceptance(QStringLiteral("S"), first);
        }
        if (op == QLatin1String("ExchangeData")) {
            return ExchangeMessages::blockTaken(QStringLiteral("S"),
                                                ExchangeMessages::parameter(request, 2).toInt());
        }
        if (op == QLatin1String("TransferFinish")) {
            return ExchangeMessages::finishReply(QStringLiteral("S"), true);
        }
        return ExchangeMessages::cancellationReply(QStringLiteral("S"), true);
    }

    // "TransferRequest", "ExchangeData 0", "TransferFinish 3", "CancelTransfer".
    QStringList summary() const {
        std::lock_guard lock(mutex_);
        QStringList out;
        for (const auto& r : requests_) {
            const QString op = r->msgOperation();
            out.append(op == QLatin1String("ExchangeData") || op == QLatin1String("TransferFinish")
                           ? op + QLatin1Char(' ') + ExchangeMessages::parameter(*r, 2)
                           : op);
        }
        return out;
    }
    // Returns a copy of the list, so the caller can index it without the lock; the messages
    // themselves are shared.
    QList<std::shared_ptr<NetworkMessageXml>> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // Gives a reply for request `index` (counted from 0), or nothing to answer as standard; a null
    // QByteArray inside stands for no reply at all.
    Answer answer;
    // Like `answer`, this is read while a transfer runs but written by the tests without the lock,
    // so set both before sending starts.
    qint32 first = 0;

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    QList<std::shared_ptr<NetworkMessageXml>> requests_;
};

// Gives each test a fresh sender, listener and receiver. The members are destroyed in reverse
// order, so sender_ releases its hold before the listener and the receiver that its request
// function uses go away.
class ExchangeSenderTest : public test::ExchangeFixture {
protected:
    void SetUp() override {
        test::ExchangeFixture::SetUp();
        showLogsOf({"ExchangeSender"});
        listener_ = std::make_shared<test::RecordingExchangeSender>();
        sender_ = std::make_shared<ExchangeSender>(
            TAVURL::create(
                QStringLiteral("tavurl://send:u@x.org/tavmesh/exchange/responseReceiver_1.000000")),
            TAVURL::create(QStringLiteral("tavurl://recv:u@x.org/tavmesh/exchange/inbox")), listener_);
        // Captures `this` and looks up receiver_ at each call, so a test can still set
        // receiver_.answer after SetUp. Tests that need another receiver replace the whole
        // function.
        sender_->setRequestFunction([this](const QByteArray& bytes) { return receiver_(bytes); });
    }
    QStringList events() const { return listener_->log.events(); }

    ScriptedReceiver receiver_;
    std::shared_ptr<test::RecordingExchangeSender> listener_;
    std::shared_ptr<ExchangeSender> sender_;
};

// A null array, which ScriptedReceiver turns into no reply at all. It is a named function so it
// can stand directly in the table of cases below.
QByteArray noReply() {
    return QByteArray();
}

} // namespace

TEST_F(ExchangeSenderTest, TheFileTravelsInWholeBlocksThenTheFinish) {
    // One byte more than two full blocks, giving blocks of 100000, 100000 and 1 bytes. The pattern
    // repeats every 253 bytes, which does not divide the block size: block 1 starts with 100000 %
    // 253 = 65 instead of 0, so swapped or repeated blocks would not compare equal to the file.
    QByteArray file(200001, '\0');
    for (qsizetype i = 0; i < file.size(); ++i) {
        file[i] = char(i % 253);
    }
    put(docs_ + QStringLiteral("/sub/f.bin"), file);
    ASSERT_TRUE(test::sendOnThread(*sender_, QStringLiteral("sub/f.bin")));
    EXPECT_EQ(receiver_.summary(),
              (QStringList{QStringLiteral("TransferRequest"), QStringLiteral("ExchangeData 0"),
                           QStringLiteral("ExchangeData 1"), QStringLiteral("ExchangeData 2"),
                           QStringLiteral("TransferFinish 3")}));
    const auto requests = receiver_.requests();
    // The offer carries the bare file name; the folder part stays on the sending side as the
    // session's localPath, "sub/".
    EXPECT_EQ(ExchangeMessages::parameter(*requests.at(0), 1), QStringLiteral("f.bin"));
    EXPECT_EQ(ExchangeMessages::parameter(*requests.at(0), 2), QStringLiteral("200001"));
    EXPECT_EQ(ExchangeMessages::parameter(*requests.at(0), 3).toLongLong(),
              QFileInfo(docs_ + QStringLiteral("/sub/f.bin")).lastModified().toSecsSinceEpoch());
    // Name, size and modification time in seconds; a fourth parameter appears when metadata is
    // given.
    EXPECT_EQ(requests.at(0)->getParameterCount(), 3);
    QByteArray sent;
    // Requests 1 to 3 are blocks 0 to 2, since request 0 is the offer. Their ids join session and
    // block number, "S-0" to "S-2". Raw payload index 2 is the block's data, whereas parameter 2
    // is the block number.
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(requests.at(i)->msgID(), QStringLiteral("S-%1").arg(i - 1));
        EXPECT_EQ(ExchangeMessages::parameter(*requests.at(i), 1), QStringLiteral("S"));
        sent += *requests.at(i)->getPayloadRawWithIndex(2);
    }
    EXPECT_EQ(sent, file);
    // The finish uses the number of blocks as its message id, without the session prefix.
    EXPECT_EQ(requests.at(4)->msgID(), QStringLiteral("3"));
    EXPECT_EQ(events(),
              (QStringList{QStringLiteral("accepted"), QStringLiteral("sent 0"), QStringLiteral("sent 1"),
                           QStringLiteral("sent 2"), QStringLiteral("completed")}));
    // The transfer was started through sendOnThread, yet no listener call may have come in off the
    // main thread.
    EXPECT_FALSE(listener_->log.offMain());
    const auto session = sender_->currentSession();
    EXPECT_EQ(session->localPath(), QStringLiteral("sub/"));
    EXPECT_EQ(session->totalBlocks(), 3);
    EXPECT_EQ(session->sessionID(), QStringLiteral("S"));
}

TEST_F(ExchangeSenderTest, EmptyFilesAndResumedReceptions) {
    // Zero bytes make zero blocks, so the finish follows the offer directly and announces 0. The
    // leading slash of the path is kept as the localPath.
    put(docs_ + QStringLiteral("/empty"), "");
    ASSERT_TRUE(test::sendOnThread(*sender_, QStringLiteral("/empty")));
    EXPECT_EQ(receiver_.summary(),
              (QStringList{QStringLiteral("TransferRequest"), QStringLiteral("TransferFinish 0")}));
    EXPECT_EQ(sender_->currentSession()->localPath(), QStringLiteral("/"));

    // The receiver holds two blocks: the transfer starts at offset 2 x 100000.
    ScriptedReceiver resumed;
    resumed.first = 2;
    sender_->setRequestFunction([&resumed](const QByteArray& bytes) { return resumed(bytes); });
    // The letters change at offset 200000, exactly where block 2 begins, so a wrong starting
    // offset would bring an 'a' into the payload or lose some of the 'b's. The finish still
    // announces 3, the total for 250000 bytes, not the one block sent.
    put(docs_ + QStringLiteral("/f"), QByteArray(200000, 'a') + QByteArray(50000, 'b'));
    ASSERT_TRUE(test::sendOnThread(*sender_, QStringLiteral("f")));
    EXPECT_EQ(resumed.summary(),
              (QStringList{QStringLiteral("TransferRequest"), QStringLiteral("ExchangeData 2"),
                           QStringLiteral("TransferFinish 3")}));
    EXPECT_EQ(resumed.requests().at(1)->getPayloadRawWithIndex(2), QByteArray(50000, 'b'));
}

TEST_F(ExchangeSenderTest, MetadataTravelsWithTheOffer) {
    put(docs_ + QStringLiteral("/f"), "x");
    auto metadata = std::make_shared<MetadataList>(
        MetadataList::Dictionary{{QStringLiteral("k"), {QStringLiteral("v")}}});
    ASSERT_TRUE(test::sendOnThread(*sender_, QStringLiteral("f"), metadata));
    // The fourth parameter is compared with the trimmed XML, so whitespace around the document
    // does not count.
    EXPECT_EQ(ExchangeMessages::parameter(*receiver_.requests().at(0), 4), metadata->xml().trimmed());
}

// How each reply ends the transfer: the result of sendFile, the listener's calls, what was sent.
TEST_F(ExchangeSenderTest, RepliesThatEndTheTransfer) {
    // Two blocks, of 100000 and 50000 bytes. The request indexes used below follow from that: 0 is
    // the offer, 1 and 2 are the blocks, 3 is the finish.
    put(docs_ + QStringLiteral("/f"), QByteArray(150000, 'x'));
    const QByteArray unreadable("<NetworkMessage>");
    const QString s = QStringLiteral("S");
    // `requests` is the total expected, so it equals index + 1 when nothing is sent after the
    // scripted reply.
    struct Case {
        const char* what;
        int index; // the request answered
        std::function<QByteArray()> reply;
        bool result;
        QStringList events;
        int requests;
    };
    const QStringList accepted{QStringLiteral("accepted")};
    const QStringList abortedAfterAccept{QStringLiteral("accepted"), QStringLiteral("aborted")};
    const QStringList abortedAfterBlocks{QStringLiteral("accepted"), QStringLiteral("sent 0"),
                                         QStringLiteral("sent 1"), QStringLiteral("aborted")};
    const QStringList completed{QStringLiteral("accepted"), QStringLiteral("sent 0"),
                                QStringLiteral("sent 1"), QStringLiteral("completed")};
    // Builds a response by hand, because the malformed cases need fewer parameters than a complete
    // reply carries.
    const auto response = [](const char* op, QStringList parameters) {
        NetworkMessageXml m(QStringLiteral("0"), QLatin1String(op), QLatin1String(kMsgTypeResponse),
                            QString());
        for (const QString& p : parameters) {
            m.addPayload(p);
        }
        return m.encode();
    };
    // The result splits the table in two: a transfer that ends at the offer returns false, while
    // one that was accepted returns true even if it is aborted later, so true does not mean the
    // file arrived. At the offer, silence is reported as "aborted" and a refusal as "refused", but
    // an unreadable or invalid acceptance produces no listener event.
    const Case cases[] = {
        {"no reply to the offer", 0, noReply, false, {QStringLiteral("aborted")}, 1},
        {"refused", 0, [] { return ExchangeMessages::refusal(); }, false, {QStringLiteral("refused")}, 1},
        {"unreadable offer reply", 0, [&] { return unreadable; }, false, {}, 1},
        {"acceptance without first block",
         0,
         [&] {
             return response("TransferRequest", {QStringLiteral("accept"), s});
         },
         false,
         {},
         1},
        {"acceptance of a negative block",
         0,
         [&] { return ExchangeMessages::acceptance(s, -3); },
         false,
         {},
         1},
        {"no reply to a block", 1, noReply, true, abortedAfterAccept, 2},
        {"empty reply to a block", 1, [] { return QByteArray(""); }, true, abortedAfterAccept, 2},
        {"unreadable block reply", 1, [&] { return unreadable; }, true, abortedAfterAccept, 2},
        {"short block reply", 1,
         [&] {
             // Session and block number are there, but the word that says whether the block was
             // taken is missing. This aborts at once and is not treated as an unclear word, which
             // would cause a resend.
             return response("ExchangeData", {s, QStringLiteral("0")});
         },
         true, abortedAfterAccept, 2},
        {"block error", 1, [&] { return ExchangeMessages::blockRejected(s, -1); }, true, abortedAfterAccept,
         2},
        {"no reply to the finish", 3, noReply, true, abortedAfterBlocks, 4},
        {"finish error", 3, [&] { return ExchangeMessages::finishReply(s, false); }, true, abortedAfterBlocks,
         4},
        {"short finish reply", 3, [&] { return response("TransferFinish", {s}); }, true, abortedAfterBlocks,
         4},
        {"finish with another word", 3,
         [&] {
             // An unfamiliar word in the finish reply still completes the transfer, unlike a block
             // acknowledgement, where it makes the sender repeat the block.
             return response("TransferFinish", {s, QStringLiteral("fine")});
         },
         true, completed, 4},
    };
    // Each case has its own receiver, listener and sender, so request counts and events start from
    // zero.
    for (const Case& c : cases) {
        ScriptedReceiver scripted;
        scripted.answer = [&c](const NetworkMessage&, int index) -> std::optional<QByteArray> {
            if (index != c.index) {
                return std::nullopt;
            }
            // Returning a QByteArray fills the optional even when the array is null, and the
            // receiver reads that as "no reply". Returning std::nullopt, as above, means "answer
            // as standard" instead.
            const QByteArray reply = c.reply();
            return reply.isNull() ? QByteArray() : reply;
        };
        auto listener = std::make_shared<test::RecordingExchangeSender>();
        ExchangeSender sender(TAVURL::create(QStringLiteral("tavurl://d:u@x.org/a/s/p")),
                              TAVURL::create(QStringLiteral("tavurl://e:u@x.org/a/s/p")), listener);
        sender.setRequestFunction([&scripted](const QByteArray& bytes) { return scripted(bytes); });
        EXPECT_EQ(test::sendOnThread(sender, QStringLiteral("f")), c.result) << c.what;
        EXPECT_EQ(listener->log.events(), c.events) << c.what;
        EXPECT_EQ(scripted.requests().size(), c.requests) << c.what;
    }
    EXPECT_TRUE(capture_.contains(QStringLiteral("Error receiving packet, aborting transfer")));
}

// A readable reply that is neither "ok" nor "error" sends the block again, a bounded number of times.
TEST_F(ExchangeSenderTest, UnclearAcknowledgementsResendTheBlock) {
    put(docs_ + QStringLiteral("/f"), QByteArray(10, 'x'));
    // Swaps the word inside the encoded acknowledgement, so the message stays readable and only
    // its verdict is unclear.
    const auto maybe = ExchangeMessages::blockTaken(QStringLiteral("S"), 0).replace("ok", "maybe");
    receiver_.answer = [&](const NetworkMessage& r, int index) -> std::optional<QByteArray> {
        // Request 1 is the first try at block 0. The repeat is request 2 and gets the standard
        // reply, so the block appears twice and the finish still counts one block.
        if (r.msgOperation() == QLatin1String("ExchangeData") && index == 1) {
            return maybe;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(test::sendOnThread(*sender_, QStringLiteral("f")));
    EXPECT_EQ(receiver_.summary(),
              (QStringList{QStringLiteral("TransferRequest"), QStringLiteral("ExchangeData 0"),
                           QStringLiteral("ExchangeData 0"), QStringLiteral("TransferFinish 1")}));
    EXPECT_EQ(events().last(), QStringLiteral("completed"));

    ScriptedReceiver stubborn;
    // Every try at the block is answered unclearly, so the sender gives up after the first send
    // plus kMaxResends repeats and aborts without a finish.
    stubborn.answer = [&](const NetworkMessage& r, int) -> std::optional<QByteArray> {
        return r.msgOperation() == QLatin1String("ExchangeData") ? std::optional<QByteArray>(maybe)
                                                                 : std::nullopt;
    };
    sender_->setRequestFunction([&stubborn](const QByteArray& bytes) { return stubborn(bytes); });
    EXPECT_TRUE(test::sendOnThread(*sender_, QStringLiteral("f")));
    EXPECT_EQ(stubborn.summary().count(QStringLiteral("ExchangeData 0")), 1 + ExchangeSender::kMaxResends);
    EXPECT_FALSE(stubborn.summary().contains(QStringLiteral("TransferFinish 1")));
    // The listener's log still holds the events of the first transfer, hence the look at the last
    // one only.
    EXPECT_EQ(events().last(), QStringLiteral("aborted"));
}

TEST_F(ExchangeSenderTest, AFileThatShrinksStopsTheTransfer) {
    const QString path = docs_ + QStringLiteral("/f");
    put(path, QByteArray(250000, 'x'));
    // Cuts the file while the sender waits for the reply to block 0. Block 1 should cover bytes
    // 100000 to 199999, but only 50000 of them are left; the sender must abort instead of sending
    // a short block, and it sends neither a finish nor a cancellation.
    receiver_.answer = [&](const NetworkMessage& r, int) -> std::optional<QByteArray> {
        if (r.msgOperation() == QLatin1String("ExchangeData")) {
            QFile::resize(path, 150000);
        }
        return std::nullopt;
    };
    EXPECT_TRUE(test::sendOnThread(*sender_, QStringLiteral("f")));
    EXPECT_EQ(receiver_.summary(),
              (QStringList{QStringLiteral("TransferRequest"), QStringLiteral("ExchangeData 0")}));
    EXPECT_EQ(events(),
              (QStringList{QStringLiteral("accepted"), QStringLiteral("sent 0"), QStringLiteral("aborted")}));
}

TEST_F(ExchangeSenderTest, NothingIsOfferedForAMissingFile) {
    ASSERT_TRUE(QDir().mkpath(docs_ + QStringLiteral("/folder")));
    // A folder exists on disk but is treated like a missing file: sendFile fails before the offer,
    // so the receiver sees no request.
    for (const char* path : {"missing", "folder"}) {
        EXPECT_FALSE(sender_->sendFile(QLatin1String(path)));
        EXPECT_TRUE(capture_.contains(QStringLiteral("Could not find file %1").arg(QLatin1String(path))));
    }
    EXPECT_TRUE(receiver_.summary().isEmpty());
}

// Pause holds the next block back until resume; neither does anything before or after the transfer.
TEST_F(ExchangeSenderTest, PauseHoldsTheNextBlockUntilResume) {
    put(docs_ + QStringLiteral("/f"), QByteArray(300000, 'x'));
    EXPECT_FALSE(sender_->pauseExchange());
    EXPECT_FALSE(sender_->resumeExchange());
    // Pausing inside the callback works because the sender does not go on to block 1 until the
    // listener has been told of block 0. The check for block 0 matters: pausing again at a later
    // block would leave the transfer waiting, as the test resumes just once. The second pause
    // returns false because the session is already paused.
    listener_->onBlockSent = [&](const auto& session) {
        if (session->lastBlock() == 0) {
            EXPECT_TRUE(sender_->pauseExchange());
            EXPECT_FALSE(sender_->pauseExchange());
            EXPECT_EQ(session->currentStatus(), ExchangeStatusPaused);
        }
    };
    // -1 means sendFile has not returned; it becomes 0 or 1 afterwards. It is atomic because the
    // sending thread writes it while the test polls it.
    std::atomic<int> result{-1};
    // sendFile stays inside the paused transfer until resumeExchange(), so it needs a thread of
    // its own while the test carries on here.
    platform::Thread thread(QStringLiteral("ExchangeTestSender"),
                            [&] { result = sender_->sendFile(QStringLiteral("f")) ? 1 : 0; });
    thread.start();
    ASSERT_TRUE(test::waitUntil([&] { return listener_->log.contains(QStringLiteral("sent 0")); }));
    // The paused loop sent nothing since.
    EXPECT_EQ(receiver_.summary(),
              (QStringList{QStringLiteral("TransferRequest"), QStringLiteral("ExchangeData 0")}));
    EXPECT_TRUE(sender_->resumeExchange());
    // Wait for the result before joining: the listener is called on the main thread, and a join
    // while blocks 1 and 2 are still to be reported would block the thread those calls need.
    ASSERT_TRUE(test::waitUntil([&] { return result.load() != -1; }));
    thread.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(events(),
              (QStringList{QStringLiteral("accepted"), QStringLiteral("sent 0"), QStringLiteral("sent 1"),
                           QStringLiteral("sent 2"), QStringLiteral("completed")}));
    // The block held back by the pause goes out once, not a second time on resume.
    EXPECT_EQ(receiver_.summary().count(QStringLiteral("ExchangeData 1")), 1);

    // After the end: pause and resume do nothing, a cancel only marks the session.
    const int sent = int(receiver_.requests().size());
    EXPECT_FALSE(sender_->pauseExchange());
    EXPECT_FALSE(sender_->resumeExchange());
    EXPECT_TRUE(sender_->cancelExchange());
    EXPECT_EQ(sender_->currentSession()->currentStatus(), ExchangeStatusCancelled);
    EXPECT_EQ(receiver_.requests().size(), sent);
}

TEST_F(ExchangeSenderTest, ACancelTakesThePlaceOfTheNextBlock) {
    put(docs_ + QStringLiteral("/f"), QByteArray(300000, 'x'));
    // `confirmed` is the receiver's answer to the cancellation and decides the last event:
    // "interrupted" if confirmed, "aborted" if not. The session ends as cancelled either way.
    struct Case {
        const char* what;
        bool pauseFirst;
        bool confirmed;
    };
    for (const Case& c : {Case{"while sending", false, true}, Case{"while paused", true, true},
                          Case{"not confirmed", false, false}}) {
        ScriptedReceiver scripted;
        scripted.answer = [&](const NetworkMessage& r, int) -> std::optional<QByteArray> {
            if (r.msgOperation() == QLatin1String("CancelTransfer")) {
                return ExchangeMessages::cancellationReply(QStringLiteral("S"), c.confirmed);
            }
            return std::nullopt;
        };
        auto listener = std::make_shared<test::RecordingExchangeSender>();
        ExchangeSender sender(TAVURL::create(QStringLiteral("tavurl://d:u@x.org/a/s/p")),
                              TAVURL::create(QStringLiteral("tavurl://e:u@x.org/a/s/p")), listener);
        sender.setRequestFunction([&scripted](const QByteArray& bytes) { return scripted(bytes); });
        // Runs after block 0, with two of the three blocks still to go, so the cancel request
        // visibly replaces block 1. With pauseFirst nobody resumes the transfer: the cancel itself
        // must wake the paused loop, or the send would never end.
        listener->onBlockSent = [&](const auto&) {
            if (c.pauseFirst) {
                EXPECT_TRUE(sender.pauseExchange());
            }
            EXPECT_TRUE(sender.cancelExchange());
        };
        EXPECT_TRUE(test::sendOnThread(sender, QStringLiteral("f"))) << c.what;
        EXPECT_EQ(scripted.summary(),
                  (QStringList{QStringLiteral("TransferRequest"), QStringLiteral("ExchangeData 0"),
                               QStringLiteral("CancelTransfer")}))
            << c.what;
        // The cancel request has the bare session id as its message id, without the block suffix
        // that data requests carry.
        EXPECT_EQ(scripted.requests().last()->msgID(), QStringLiteral("S"));
        EXPECT_EQ(listener->log.events().last(),
                  c.confirmed ? QStringLiteral("interrupted") : QStringLiteral("aborted"))
            << c.what;
        EXPECT_EQ(sender.currentSession()->currentStatus(), ExchangeStatusCancelled);
    }
}

// A cancel made while the offer is on its way is not undone by the acceptance.
TEST_F(ExchangeSenderTest, ACancelDuringTheOfferStands) {
    put(docs_ + QStringLiteral("/f"), QByteArray(10, 'x'));
    // Both calls are made while the sender still waits for the reply to its offer.
    // cancelExchange() must only mark the session here: sending its request from inside this
    // callback would block on the receiver's mutex. The standard acceptance then follows, so
    // "accepted" is still reported, but the cancel request goes out before any block.
    receiver_.answer = [&](const NetworkMessage& r, int) -> std::optional<QByteArray> {
        if (r.msgOperation() == QLatin1String("TransferRequest")) {
            EXPECT_FALSE(sender_->pauseExchange()); // not accepted yet
            EXPECT_TRUE(sender_->cancelExchange());
        }
        return std::nullopt;
    };
    EXPECT_TRUE(test::sendOnThread(*sender_, QStringLiteral("f")));
    EXPECT_EQ(receiver_.summary(),
              (QStringList{QStringLiteral("TransferRequest"), QStringLiteral("CancelTransfer")}));
    EXPECT_EQ(events(), (QStringList{QStringLiteral("accepted"), QStringLiteral("interrupted")}));
}

// Run on the main thread, the listener is called in place.
TEST_F(ExchangeSenderTest, OnTheMainThreadListenerCallsRunInPlace) {
    put(docs_ + QStringLiteral("/f"), QByteArray(10, 'x'));
    // Called directly, without a helper thread. The events are checked as soon as sendFile
    // returns, so listener calls left queued for later would be missing from the log.
    EXPECT_TRUE(sender_->sendFile(QStringLiteral("f")));
    EXPECT_EQ(events(), (QStringList{QStringLiteral("accepted"), QStringLiteral("sent 0"),
                                     QStringLiteral("completed")}));
    EXPECT_FALSE(listener_->log.offMain());
}
