#include "exchange/ExchangeMessages.h"

#include "exchange/ExchangeSession.h"
#include "tests/support/QtPrinters.h"

#include <gtest/gtest.h>

using namespace tavmesh;

namespace {

QStringList parametersOf(const NetworkMessage& m) {
    QStringList out;
    for (qsizetype i = 0; i < m.getParameterCount(); ++i) {
        out.append(m.getPayloadWithIndex(i).value_or(QString()));
    }
    return out;
}

} // namespace

// The exact bytes peers exchange.
TEST(ExchangeMessages, FixedWireForms) {
    EXPECT_EQ(
        ExchangeMessages::block(QStringLiteral("42"), 3, QByteArray("hi!")),
        QByteArray(
            "<NetworkMessage>\n<id>42-3</id>\n<type>MsgTypeRequest</type>\n"
            "<operation>ExchangeData</operation>\n<senderId></senderId>\n<destinationId></destinationId>\n"
            "<msgElement>42</msgElement>\n<msgElement>3</msgElement>\n<msgElement>aGkh</msgElement>\n"
            "</NetworkMessage>\n"));
    EXPECT_EQ(
        ExchangeMessages::acceptance(QStringLiteral("7"), 2),
        QByteArray(
            "<NetworkMessage>\n<id>0</id>\n<type>MsgTypeResponse</type>\n"
            "<operation>TransferRequest</operation>\n<senderId></senderId>\n<destinationId></destinationId>\n"
            "<msgElement>accept</msgElement>\n<msgElement>7</msgElement>\n<msgElement>2</msgElement>\n"
            "</NetworkMessage>\n"));
}

TEST(ExchangeMessages, EveryMessageReadsBack) {
    struct Case {
        QByteArray bytes;
        const char* id;
        const char* type;
        const char* operation;
        QStringList parameters;
    };
    const QString s = QStringLiteral("2147483646");
    const Case cases[] = {
        {ExchangeMessages::offer(QStringLiteral("a&<b>.txt"), 3221225472LL, 1700000000),
         "0",
         kMsgTypeRequest,
         "TransferRequest",
         {QStringLiteral("a&<b>.txt"), QStringLiteral("3221225472"), QStringLiteral("1700000000")}},
        {ExchangeMessages::offer(QStringLiteral("f"), 0, -1,
                                 QStringLiteral("<MetadataList>\n</MetadataList>\n")),
         "0",
         kMsgTypeRequest,
         "TransferRequest",
         {QStringLiteral("f"), QStringLiteral("0"), QStringLiteral("-1"),
          QStringLiteral("<MetadataList>\n</MetadataList>")}},
        {ExchangeMessages::refusal(), "0", kMsgTypeResponse, "TransferRequest", {QStringLiteral("refuse")}},
        {ExchangeMessages::blockTaken(s, 5),
         "0",
         kMsgTypeResponse,
         "ExchangeData",
         {s, QStringLiteral("5"), QStringLiteral("ok")}},
        {ExchangeMessages::blockRejected(s, -1),
         "0",
         kMsgTypeResponse,
         "ExchangeData",
         {s, QStringLiteral("-1"), QStringLiteral("error")}},
        {ExchangeMessages::finish(s, 3), "3", kMsgTypeRequest, "TransferFinish", {s, QStringLiteral("3")}},
        {ExchangeMessages::finishReply(s, true),
         "0",
         kMsgTypeResponse,
         "TransferFinish",
         {s, QStringLiteral("ok")}},
        {ExchangeMessages::finishReply(s, false),
         "0",
         kMsgTypeResponse,
         "TransferFinish",
         {s, QStringLiteral("error")}},
        {ExchangeMessages::cancellation(s), "2147483646", kMsgTypeRequest, "CancelTransfer", {s}},
        {ExchangeMessages::cancellationReply(s, true),
         "0",
         kMsgTypeResponse,
         "CancelTransfer",
         {s, QStringLiteral("ok")}},
    };
    for (const Case& c : cases) {
        const auto m = ExchangeMessages::read(c.bytes);
        ASSERT_TRUE(m) << c.bytes.toStdString();
        EXPECT_EQ(m->msgID(), QLatin1String(c.id));
        EXPECT_EQ(m->msgType(), QLatin1String(c.type));
        EXPECT_EQ(m->msgOperation(), QLatin1String(c.operation));
        EXPECT_TRUE(m->senderId().isEmpty());
        EXPECT_TRUE(m->destinationId().isEmpty());
        EXPECT_EQ(parametersOf(*m), c.parameters) << c.bytes.toStdString();
        EXPECT_TRUE(m->messageKeyIndex().count(std::nullopt) == m->getParameterCount());
    }
    EXPECT_FALSE(ExchangeMessages::read(QByteArray()));
    EXPECT_FALSE(ExchangeMessages::read(QByteArray("<NetworkMessage>")));
}

// A whole block of every byte value travels intact.
TEST(ExchangeMessages, AFullBlockRoundTrips) {
    QByteArray bytes(ExchangeSession::kBlockSize, '\0');
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        bytes[i] = char(i * 7 % 256);
    }
    const auto m = ExchangeMessages::read(ExchangeMessages::block(QStringLiteral("9"), 21474, bytes));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->msgID(), QStringLiteral("9-21474"));
    EXPECT_EQ(m->getPayloadRawWithIndex(2), bytes);
    EXPECT_TRUE(ExchangeMessages::parameter(*m, 4).isNull());
    EXPECT_EQ(ExchangeMessages::parameter(*m, 2), QStringLiteral("21474"));
}

TEST(ExchangeMessages, LeadingNumbers) {
    struct Case {
        const char* text;
        qint64 as64;
        qint32 as32;
    };
    const Case cases[] = {
        {"12", 12, 12},
        {"  -7xyz", -7, -7},
        {"+3", 3, 3},
        {"abc", 0, 0},
        {"", 0, 0},
        {"-", 0, 0},
        {"3221225472", 3221225472LL, 2147483647},
        {"-3221225472", -3221225472LL, -2147483647 - 1},
        {"99999999999999999999", std::numeric_limits<qint64>::max(), 2147483647},
        {"-9223372036854775808", std::numeric_limits<qint64>::min(), -2147483647 - 1},
        {"-9223372036854775809", std::numeric_limits<qint64>::min(), -2147483647 - 1},
        {"1.5e3", 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ExchangeMessages::leadingInt64(QString::fromLatin1(c.text)), c.as64) << c.text;
        EXPECT_EQ(ExchangeMessages::leadingInt32(QString::fromLatin1(c.text)), c.as32) << c.text;
    }
}

TEST(ExchangeSession, BlockArithmetic) {
    const std::pair<qint64, qint64> counts[] = {
        {0, 0}, {-5, 0}, {1, 1}, {100000, 1}, {100001, 2}, {200001, 3}, {3221225472LL, 32213},
    };
    for (const auto& [size, blocks] : counts) {
        EXPECT_EQ(ExchangeSession::blockCountFor(size), blocks) << size;
    }
    EXPECT_EQ(ExchangeSession::offsetOfBlock(32212), 3221200000LL);
}

TEST(ExchangeSession, SettersKeepCopies) {
    ExchangeSessionMutable session;
    EXPECT_EQ(session.lastBlock(), 0);
    EXPECT_EQ(session.currentStatus(), ExchangeStatusNew);
    EXPECT_FALSE(session.previousBlockSuccess());
    EXPECT_FALSE(session.sender());
    const auto address = TAVURL::create(QStringLiteral("tavurl://d:u@x.org/a/s/p"));
    session.setSender(address);
    ASSERT_TRUE(session.sender());
    EXPECT_NE(session.sender(), address);
    EXPECT_EQ(session.sender()->description(), address->description());
}
