#include "communication/DropCounter.h"
#include "communication/ProxyPollReader.h"

#include <QtEndian>
#include <gtest/gtest.h>

namespace tavmesh {
namespace {

QByteArray frame(const QByteArray& body) {
    QByteArray bytes(4, '\0');
    qToBigEndian<quint32>(quint32(body.size()), bytes.data());
    return bytes + body;
}

QByteArray message(const QString& id, const QString& destination = QStringLiteral("tavurl://t:u@x.org/a/s/p")) {
    NetworkMessageXml m(id, QStringLiteral("SendData"), QStringLiteral("MsgTypeRequest"),
                        QStringLiteral("tavurl://t:s@x.org/a/s/p"), destination);
    m.addPayloadRaw(QByteArray("payload"), QStringLiteral("contentMsgStr"));
    return m.encode();
}

QByteArray exception(const QString& code) {
    NetworkMessageXml m(QStringLiteral("REQID_4"), QStringLiteral("GetServiceMessageMux"),
                        QStringLiteral("MsgTypeException"), QStringLiteral(""), QStringLiteral(""));
    m.addPayload(QStringLiteral("Poll again"));
    m.addPayload(code);
    return m.encode();
}

// A message whose encoding has exactly `size` bytes.
QByteArray messageOfSize(qsizetype size) {
    NetworkMessageXml m(QStringLiteral("1"), QStringLiteral("SendData"), QStringLiteral("MsgTypeRequest"),
                        QStringLiteral("s"), QStringLiteral("d"));
    m.addPayload(QString(), QStringLiteral("contentMsgStr"));
    const qsizetype bare = m.encode().size();
    m.addPayload(QString(size - bare, u'x'), QStringLiteral("contentMsgStr"));
    return m.encode();
}

struct Read {
    QStringList ids;
    std::optional<int> code;
    bool tooLong = false;
    int unreadable = 0;
};

// Feeds the reply in pieces of `step` bytes (all at once for 0).
Read readReply(ProxyPollReader& reader, const QByteArray& reply, qsizetype step = 0) {
    Read read;
    for (qsizetype at = 0; at < reply.size() || (at == 0 && reply.isEmpty());) {
        const qsizetype length = step > 0 ? step : reply.size();
        const auto outcome = reader.feed(reply.mid(at, length));
        for (const auto& m : outcome.messages) {
            read.ids << m->msgID();
        }
        read.code = outcome.exceptionCode;
        read.unreadable += outcome.unreadable;
        read.tooLong = read.tooLong || outcome.tooLong;
        at += std::max<qsizetype>(length, 1);
    }
    return read;
}

TEST(ProxyPollReaderTest, CutsRepliesIntoMessagesAndStopsAtTheExceptionFrame) {
    const struct {
        const char* what;
        QByteArray reply;
        QStringList ids;
        std::optional<int> code;
        int unreadable = 0;
    } cases[] = {
        {"messages, then the end without exception", frame(message("1")) + frame(message("2")), {"1", "2"}, {}},
        {"poll again, with frames behind it",
         frame(message("1")) + frame(exception("-1")) + frame(message("2")), {"1"}, -1},
        {"session lost", frame(exception("-2")), {}, -2},
        {"a code that is not a number reads as 0", frame(exception("x")) + frame(message("1")), {}, 0},
        {"a frame that does not parse is dropped and counted", frame("<NetworkMessage><id>") + frame(message("2")), {"2"}, {}, 1},
        {"an empty frame before a message", frame({}) + frame(message("3")), {"3"}, {}},
        {"an incomplete frame waits", frame(message("1")) + frame(message("2")).left(30), {"1"}, {}},
    };
    for (const auto& c : cases) {
        for (const qsizetype step : {qsizetype(0), qsizetype(1), qsizetype(7), qsizetype(64)}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(step));
            ProxyPollReader reader;
            const Read read = readReply(reader, c.reply, step);
            EXPECT_EQ(read.ids, c.ids);
            EXPECT_EQ(read.code, c.code);
            EXPECT_EQ(read.unreadable, c.unreadable);
            EXPECT_FALSE(read.tooLong);
            if (c.code) {
                // A later piece of the same reply finds the same end.
                EXPECT_EQ(reader.feed(frame(message("9"))).exceptionCode, c.code);
            }
        }
    }
}

TEST(ProxyPollReaderTest, AFrameOf500000BytesIsReadAndOneLongerEndsTheReply) {
    ProxyPollReader reader;
    const QByteArray largest = messageOfSize(500000);
    ASSERT_EQ(largest.size(), 500000);
    EXPECT_EQ(readReply(reader, frame(largest), 16384).ids, QStringList({"1"}));

    QByteArray announced(4, '\0');
    qToBigEndian<quint32>(500001, announced.data());
    reader.reset();
    const Read read = readReply(reader, frame(message("1")) + announced + "x");
    EXPECT_EQ(read.ids, QStringList({"1"}));
    EXPECT_TRUE(read.tooLong);
}

TEST(ProxyPollReaderTest, ALengthAloneWaitsAndANewReplyStartsEmpty) {
    ProxyPollReader reader;
    QByteArray zero(4, '\0');
    EXPECT_TRUE(reader.feed(zero).messages.isEmpty());
    EXPECT_EQ(reader.bufferedBytes(), 4);
    reader.reset();
    EXPECT_EQ(reader.bufferedBytes(), 0);
    EXPECT_EQ(readReply(reader, frame(message("5"))).ids, QStringList({"5"}));
}

TEST(DropCounterTest, TellsTheFirstDropThenAtMostOnceAnInterval) {
    DropCounter counter;
    const auto start = DropCounter::Clock::now();
    EXPECT_EQ(counter.count(start), 1u);
    EXPECT_EQ(counter.count(start + std::chrono::seconds(1)), std::nullopt);
    EXPECT_EQ(counter.count(start + std::chrono::seconds(9)), std::nullopt);
    EXPECT_EQ(counter.count(start + DropCounter::kLogInterval), 3u) << "the drops since the last line";
    EXPECT_EQ(counter.count(start + DropCounter::kLogInterval), std::nullopt);
    EXPECT_EQ(counter.total(), 5u);
}

} // namespace
} // namespace tavmesh
