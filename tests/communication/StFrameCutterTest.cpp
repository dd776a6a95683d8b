/*
 * Checks how length-prefixed binary messages are cut out of a byte stream that arrives in
 * arbitrary pieces. Helpers build messages and put a four-byte big-endian length before them, and
 * cut feeds the pieces to one cutter, gathering the delivered messages and one outcome per piece.
 * The cutter keeps its state between feeds: a partial frame waits for its rest, and after an
 * exception or a broken frame later pieces deliver nothing. reset makes it ready for the next
 * response. The last test drives the frame assembler directly, where frames need not be messages.
 */
#include "communication/StFrameCutter.h"

#include "core/NetworkMessageBin.h"

#include <QtEndian>
#include <gtest/gtest.h>

using tavmesh::FrameAssembler;
using tavmesh::NetworkMessageBin;
using tavmesh::StFrameCutter;
using Outcome = StFrameCutter::Outcome;

namespace {

QByteArray message(const QString& id, const char* type = tavmesh::kMsgTypeRequest) {
    NetworkMessageBin m;
    m.setMsgID(id);
    m.setMsgType(QString::fromLatin1(type));
    m.setMsgOperation(QStringLiteral("SendData"));
    m.addPayloadRaw(QByteArray(172, 'v'), QStringLiteral("contentMsgStr"));
    return m.encode();
}

QByteArray frame(const QByteArray& bytes) {
    QByteArray out(4, '\0');
    qToBigEndian<quint32>(quint32(bytes.size()), out.data());
    return out + bytes;
}

QByteArray lengthOnly(quint32 length) {
    QByteArray out(4, '\0');
    qToBigEndian<quint32>(length, out.data());
    return out;
}

struct CutRun {
    QList<QByteArray> delivered;
    QList<Outcome> outcomes;
};

CutRun cut(StFrameCutter& cutter, const QList<QByteArray>& pieces) {
    CutRun run;
    for (const QByteArray& piece : pieces) {
        run.outcomes.append(cutter.feed(piece, [&](const QByteArray& m) {
            run.delivered.append(m);
            return true;
        }));
    }
    return run;
}

} // namespace

TEST(StFrameCutterTest, FramesComeOutWholeHoweverThePiecesFall) {
    const QByteArray one = message(QStringLiteral("1"));
    const QByteArray two = message(QStringLiteral("2"));
    const QByteArray stream = frame(one) + frame(two);
    // Every split point, a byte-by-byte feed and one piece for all.
    QList<QList<QByteArray>> splits;
    // Both ends are included, so a stream of n bytes gives n + 1 splits. The first and last have
    // an empty piece, which must change nothing, and bring the whole stream in the other.
    for (qsizetype at = 0; at <= stream.size(); ++at) {
        splits.append({stream.left(at), stream.mid(at)});
    }
    QList<QByteArray> bytes;
    for (char c : stream) {
        bytes.append(QByteArray(1, c));
    }
    splits.append(bytes);
    for (const auto& pieces : splits) {
        // A fresh cutter for each split, so that nothing left over from one run can complete a
        // frame in the next.
        StFrameCutter cutter;
        const CutRun run = cut(cutter, pieces);
        ASSERT_EQ(run.delivered, (QList<QByteArray>{one, two})) << pieces.size() << " pieces";
        EXPECT_FALSE(run.outcomes.contains(Outcome::Failed));
    }
}

TEST(StFrameCutterTest, AnExceptionEndsWhatThisResponseDelivers) {
    const QByteArray before = message(QStringLiteral("1"));
    const QByteArray exception = message(QStringLiteral("2"), tavmesh::kMsgTypeException);
    const QByteArray after = message(QStringLiteral("3"));
    StFrameCutter cutter;
    // The first piece holds three frames, of which the one before the exception is delivered. The
    // second piece reports Continue, not Exception again, yet its valid frame is dropped too.
    const CutRun run = cut(cutter, {frame(before) + frame(exception) + frame(after), frame(after)});
    EXPECT_EQ(run.delivered, QList<QByteArray>{before});
    EXPECT_EQ(run.outcomes, (QList<Outcome>{Outcome::Exception, Outcome::Continue}));

    // The next response is cut afresh.
    cutter.reset();
    EXPECT_EQ(cut(cutter, {frame(after)}).delivered, QList<QByteArray>{after});
}

TEST(StFrameCutterTest, BrokenFramesFailTheStream) {
    struct Case {
        const char* name;
        QByteArray bytes;
        bool tooLong;
    };
    const QByteArray good = frame(message(QStringLiteral("1")));
    // Each stream starts with a good frame, so one delivery shows that what came before the break
    // still counts. The good frame fed afterwards must fail as well. The length over the limit has
    // no body behind it, so the length alone breaks the stream.
    const QList<Case> cases = {
        {"an empty frame", good + lengthOnly(0) + good, false},
        {"bytes that are no binary message", good + frame("not a message") + good, false},
        {"a length over the limit", good + lengthOnly(FrameAssembler::kMaxFrameLength + 1), true},
    };
    for (const Case& c : cases) {
        StFrameCutter cutter;
        const CutRun run = cut(cutter, {c.bytes, good});
        EXPECT_EQ(run.delivered.size(), 1) << c.name;
        EXPECT_EQ(run.outcomes, (QList<Outcome>{Outcome::Failed, Outcome::Failed})) << c.name;
        EXPECT_EQ(cutter.lastFailureWasLength(), c.tooLong) << c.name;
    }
}

TEST(StFrameCutterTest, TheLimitItselfIsAcceptedAndAStopDropsTheRest) {
    FrameAssembler frames;
    QList<qsizetype> seen;
    const QByteArray big(qsizetype(FrameAssembler::kMaxFrameLength), 'x');
    EXPECT_EQ(frames.feed(frame(big) + frame("a") + frame("b"),
                          [&](const QByteArray& f) {
                              seen.append(f.size());
                              // The first frame makes the count 1 and asks for more; the second
                              // makes it 2 and stops. Frame "b" is then neither delivered nor
                              // kept, hence no pending bytes.
                              return seen.size() < 2;
                          }),
              FrameAssembler::Result::Stopped);
    EXPECT_EQ(seen, (QList<qsizetype>{qsizetype(FrameAssembler::kMaxFrameLength), 1}));
    EXPECT_EQ(frames.pendingBytes(), 0);
}
