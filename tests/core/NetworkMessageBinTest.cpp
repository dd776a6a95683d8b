/*
 * Pins the binary message form down byte by byte, in both directions: encode is compared with
 * layouts written out in hex, and decode or create gets such bytes back, whole or damaged. On the
 * wire come the magic, a 16-bit length, id, type, operation, sender, destination, a one-byte
 * parameter count and then key and value pairs, with a two-byte big-endian length before each text
 * or value. Other tests cover how parameters are keyed, replaced and found, and which sizes encode
 * refuses.
 */
#include "core/NetworkMessageBin.h"

#include "core/TavLogger.h"
#include "platform/log/LogSink.h"

#include <gtest/gtest.h>

using tavmesh::NetworkMessage;
using tavmesh::NetworkMessageBin;
using tavmesh::TavLogger;
using tavmesh::platform::LogCapture;

namespace {

// An empty literal gives an empty but non-null QString, unlike QString(). As a key for addPayload
// the two differ: s("") can match an earlier value, while a null key appends.
QString s(const char* text) {
    return QString::fromUtf8(text);
}

// QByteArray::fromHex skips characters that are not hex digits, so spaces can group the fields:
// "0001 31" is the three bytes 00 01 31.
QByteArray hex(const char* digits) {
    return QByteArray::fromHex(digits);
}

// The keyless three-byte "SendData" request, laid out by hand.
const QByteArray kSendData = hex("1011 0029"
                                 "0001 31"
                                 "000e 4d73675479706552657175657374"
                                 "0008 53656e6444617461"
                                 "0000 0000"
                                 "01"
                                 "0000 0003 aabbcc");

} // namespace

// The constructor takes the operation before the type, but the bytes carry the type first. The
// length field 0x29 is 41: the 45 bytes in all less the four of magic and length.
TEST(NetworkMessageBinTest, EncodesTheFixedLayout) {
    NetworkMessageBin m(s("1"), s("SendData"), s("MsgTypeRequest"), QString());
    EXPECT_EQ(m.addPayloadRaw(hex("aabbcc")), 0);
    EXPECT_EQ(m.encode(), kSendData);
}

TEST(NetworkMessageBinTest, DecodesTheFixedLayout) {
    auto m = NetworkMessageBin::create(kSendData);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->msgID(), s("1"));
    EXPECT_EQ(m->msgType(), s("MsgTypeRequest"));
    EXPECT_EQ(m->msgOperation(), s("SendData"));
    EXPECT_EQ(m->senderId(), s(""));
    EXPECT_EQ(m->destinationId(), s(""));
    ASSERT_EQ(m->getParameterCount(), 1);
    EXPECT_EQ(m->messageKeyIndex(), QList<NetworkMessage::Key>{s("")});
    EXPECT_EQ(m->getPayloadRawWithIndex(0), hex("aabbcc"));
    // With one parameter only index 0 exists; an index past the end or below zero gives no value.
    EXPECT_FALSE(m->getPayloadRawWithIndex(1));
    EXPECT_FALSE(m->getPayloadWithIndex(1));
    EXPECT_FALSE(m->getPayloadWithIndex(-1));
}

TEST(NetworkMessageBinTest, RoundTripsKeysTextsAndEmptyValues) {
    NetworkMessageBin m(s("REQID_1"), s("SendDataSt"), s("MsgTypeRequest"), s("sender"), s("dest \u00e9"));
    EXPECT_EQ(m.addPayload(s("abc"), s("sessionID")), 0);
    // Adding under a known key replaces the value in place and answers its old position, so the
    // next value without a key lands at 1.
    EXPECT_EQ(m.addPayload(s("new"), s("sessionID")), 0);
    EXPECT_EQ(m.addPayloadRaw(QByteArray()), 1);
    // A null text is stored as an empty value, and having no key it appends although a keyless
    // value already sits at 1. std::nullopt below stores nothing and answers -1, which leaves
    // three parameters.
    EXPECT_EQ(m.addPayload(QString()), 2);
    EXPECT_EQ(m.addPayloadRaw(std::nullopt), -1);
    // A keyless value sits under "", so the empty key given explicitly replaces the first one.
    EXPECT_EQ(m.addPayload(s("replaced"), s("")), 1);
    auto back = NetworkMessageBin::create(m.encode());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->destinationId(), s("dest \u00e9"));
    EXPECT_EQ(back->senderId(), s("sender"));
    EXPECT_EQ(back->messageKeyIndex(), (QList<NetworkMessage::Key>{s("sessionID"), s(""), s("")}));
    EXPECT_EQ(back->getPayloadWithKey(s("sessionID")), s("new"));
    EXPECT_EQ(back->getPayloadWithIndex(1), s("replaced"));
    EXPECT_EQ(back->getPayloadRawWithIndex(2), QByteArray());
}

// Texts beyond ASCII in every place a text goes, a lone surrogate among them: written as
// QString::toUtf8 writes them ("?" for the lone surrogate), and read back.
TEST(NetworkMessageBinTest, TextsBeyondAsciiHaveTheirFixedLayout) {
    // One character outside the BMP: a surrogate pair in the QString, four bytes in UTF-8. With
    // "?" for the lone surrogate, the destination takes 4 + 1 = 5 bytes.
    const QString grin = s("\xf0\x9f\x98\x80");
    NetworkMessageBin m(s("\u00e9"), s("Op"), s("T"), s("\u20ac"), grin + QChar(0xD800));
    m.addPayload(s("v"), s("k\u00e9"));
    m.addPayload(QChar(0xDC00) + s("x"), s("lone"));
    const QByteArray bytes = hex("1011 002a"
                                 "0002 c3a9"
                                 "0001 54"
                                 "0002 4f70"
                                 "0003 e282ac"
                                 "0005 f09f98803f"
                                 "02"
                                 "0003 6bc3a9 0001 76"
                                 "0004 6c6f6e65 0002 3f78");
    EXPECT_EQ(m.encode(), bytes);
    auto back = NetworkMessageBin::create(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->msgID(), s("\u00e9"));
    EXPECT_EQ(back->senderId(), s("\u20ac"));
    // The lone surrogate is lost for good: the receiver sees a plain "?", so this text does not
    // equal the one sent.
    EXPECT_EQ(back->destinationId(), grin + s("?"));
    EXPECT_EQ(back->getPayloadWithKey(s("k\u00e9")), s("v"));
    EXPECT_EQ(back->getPayloadWithKey(s("lone")), s("?x"));
}

// A key is found at its first position whether the list is short (looked through) or long (kept in
// an index), read from a peer or added, also as the list grows past the length where the index
// starts.
TEST(NetworkMessageBinTest, KeysAreFoundAtTheirFirstPositionInShortAndLongLists) {
    for (const int count : {3, 16, 17, 40}) {
        NetworkMessageBin peer(s("1"), s("Op"), s("MsgTypeRequest"), QString());
        QVariantList values;
        QList<NetworkMessage::Key> keys;
        for (int i = 0; i < count; ++i) {
            values.append(QByteArray::number(i));
            // Keys repeat every five values: for 40 values k0 sits at 0, 5, 10 and so on up to 35,
            // and a lookup must answer 0.
            keys.append(QStringLiteral("k%1").arg(i % 5));
        }
        ASSERT_TRUE(peer.setParameters(values, keys));
        NetworkMessageBin m;
        ASSERT_TRUE(m.decode(peer.encode()));
        // Three values reach only k0 to k2, so the loop stops at the smaller number.
        for (int k = 0; k < std::min(count, 5); ++k) {
            EXPECT_EQ(m.getIndex(QStringLiteral("k%1").arg(k)), k) << count;
        }
        EXPECT_EQ(m.getIndex(s("absent")), NetworkMessage::kNotFound) << count;
        EXPECT_EQ(m.getIndex(QString()), NetworkMessage::kNotFound) << count;
        // Added one at a time across the same lengths.
        NetworkMessageBin added;
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(added.addPayload(QString::number(i), QStringLiteral("n%1").arg(i)), i);
        }
        // Replacing n0 must not use up a position: the next new key still gets count.
        EXPECT_EQ(added.addPayload(s("again"), s("n0")), 0) << count;
        EXPECT_EQ(added.addPayload(s("new"), s("n-new")), count);
        EXPECT_EQ(added.getIndex(QStringLiteral("n%1").arg(count - 1)), count - 1);
        EXPECT_EQ(added.getIndex(s("n-new")), count);
    }
}

TEST(NetworkMessageBinTest, RepeatedKeysFromAPeerAreKeptAndTheFirstIsFound) {
    NetworkMessageBin peer(s("1"), s("Op"), s("MsgTypeRequest"), QString());
    // setParameters keeps both entries under one key, where addPayload would replace the first;
    // that is how a repeated key gets into the encoded bytes.
    ASSERT_TRUE(peer.setParameters({QByteArray("1"), QByteArray("2")}, {s("k"), s("k")}));
    NetworkMessageBin m;
    ASSERT_TRUE(m.decode(peer.encode()));
    EXPECT_EQ(m.getParameterCount(), 2);
    EXPECT_EQ(m.getPayloadWithKey(s("k")), s("1"));
    // Only the first match is replaced; the second "k" keeps its value at index 1.
    EXPECT_EQ(m.addPayload(s("3"), s("k")), 0);
    EXPECT_EQ(m.getPayloadWithIndex(1), s("2"));
}

TEST(NetworkMessageBinTest, TextOfInvalidUtf8IsNothing) {
    NetworkMessageBin m;
    // c0 80 is an overlong form of U+0000, which UTF-8 forbids. The value is kept as bytes, and
    // only reading it as text fails.
    m.addPayloadRaw(hex("c080"), s("k"));
    EXPECT_FALSE(m.getPayloadWithKey(s("k")));
    EXPECT_EQ(m.getPayloadRawWithKey(s("k")), hex("c080"));
}

TEST(NetworkMessageBinTest, RefusesBadMagicAndTruncations) {
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    // The cuts are counted on the 45 bytes of kSendData: 4 + 3 + 16 + 10 + 4 = 37 stop just before
    // the count byte, and 45 - 6 = 39 leave the count and one of the two bytes of the key length.
    const Case cases[] = {
        {"empty", QByteArray()},
        {"one byte", hex("10")},
        {"swapped magic", hex("1110") + kSendData.mid(2)},
        {"magic only", hex("1011")},
        {"header field past the end", hex("1011 0000 0005 3132")},
        {"no count byte", kSendData.left(4 + 3 + 16 + 10 + 4)},
        {"key length cut", kSendData.left(kSendData.size() - 6)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NetworkMessageBin::create(c.bytes), nullptr) << c.name;
    }
}

TEST(NetworkMessageBinTest, TruncatedLastValueKeepsEarlierParameters) {
    NetworkMessageBin full(s("1"), s("Op"), s("MsgTypeRequest"), QString());
    full.addPayload(s("first"), s("a"));
    full.addPayload(s("second"), s("b"));
    // The last value still declares six bytes for "second" but only five remain. decode answers
    // false yet keeps what it read before, so the test calls it directly: create would hand back
    // no object to look at.
    const QByteArray bytes = full.encode().chopped(1);
    NetworkMessageBin m;
    EXPECT_FALSE(m.decode(bytes));
    EXPECT_EQ(m.getParameterCount(), 1);
    EXPECT_EQ(m.getPayloadWithKey(s("a")), s("first"));
}

TEST(NetworkMessageBinTest, IgnoresTheDeclaredLengthAndTrailingBytes) {
    QByteArray bytes = kSendData + hex("deadbeef");
    // Declares 0x7f00 = 32512 bytes where 45 follow the header. Decoding goes by the count and the
    // field lengths alone.
    bytes[2] = '\x7f';
    bytes[3] = '\x00';
    auto m = NetworkMessageBin::create(bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->getPayloadRawWithIndex(0), hex("aabbcc"));
}

TEST(NetworkMessageBinTest, FieldsReadOnlyInsideTheirInput) {
    const QByteArray data = hex("0003 616263 ffff");
    EXPECT_EQ(NetworkMessageBin::readField(data, 0), QByteArray("abc"));
    // Offset 5 holds the length ffff with nothing behind it, offset 6 has one byte where a length
    // needs two, and offset 7 is the end of the data.
    EXPECT_FALSE(NetworkMessageBin::readField(data, 5));
    EXPECT_FALSE(NetworkMessageBin::readField(data, 6));
    EXPECT_FALSE(NetworkMessageBin::readField(data, 7));
    EXPECT_FALSE(NetworkMessageBin::readField(data, -1));
    // A field that claims every remaining byte plus one.
    EXPECT_FALSE(NetworkMessageBin::readField(hex("0004 616263"), 0));
    // A length of zero is a valid field with an empty value, not a failed read.
    EXPECT_EQ(NetworkMessageBin::readField(hex("0000"), 0), QByteArray());
}

TEST(NetworkMessageBinTest, LargestFieldAndCountFitAndOneMoreIsRefused) {
    NetworkMessageBin m(s("1"), s("Op"), s("MsgTypeRequest"), QString());
    const QByteArray big(NetworkMessageBin::kMaxFieldLength, 'x');
    m.addPayloadRaw(big, s("k"));
    const QByteArray bytes = m.encode();
    ASSERT_FALSE(bytes.isEmpty());
    // The value is the last thing encoded, so its two length bytes sit directly before it.
    const qsizetype at = bytes.size() - big.size() - 2;
    EXPECT_EQ(bytes.mid(at, 2), hex("ffff"));
    // The length at offset 2 keeps the low 16 bits of the real size.
    const int declared = (quint8(bytes.at(2)) << 8) | quint8(bytes.at(3));
    // Here 65572 bytes less 4 are 65568, or 0x10020, so the field holds 0x0020 = 32.
    EXPECT_EQ(declared, (bytes.size() - 4) & 0xFFFF);
    EXPECT_EQ(NetworkMessageBin::create(bytes)->getPayloadRawWithKey(s("k")), big);

    TavLogger::getLogFor(QStringLiteral("NetworkMessageBin"))->setCurrentLevel(TavLogger::kLevelError);
    LogCapture capture;
    // Same key, so the value of 65535 bytes is replaced by one of 65536. The limit shows in
    // encode, which answers with an empty array.
    m.addPayloadRaw(big + "y", s("k"));
    EXPECT_TRUE(m.encode().isEmpty());
    NetworkMessageBin longId(QString(0x10000, QLatin1Char('i')), s("Op"), s("T"), QString());
    EXPECT_TRUE(longId.encode().isEmpty());
    NetworkMessageBin many;
    for (int i = 0; i < NetworkMessageBin::kMaxParameterCount; ++i) {
        many.addPayload(s("v"));
    }
    EXPECT_FALSE(many.encode().isEmpty());
    many.addPayload(s("v"));
    EXPECT_TRUE(many.encode().isEmpty());
    // One line for each refusal: the long value, the long id and the one parameter too many. The
    // encode at exactly the largest count must log nothing.
    ASSERT_EQ(capture.lines().size(), 3);
    for (const QString& line : capture.lines()) {
        EXPECT_TRUE(line.startsWith(s("ERROR -[NetworkMessageBin encode] "))) << line.toStdString();
    }
}
