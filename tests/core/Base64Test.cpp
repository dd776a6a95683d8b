#include "core/Base64.h"

#include <QRandomGenerator>
#include <gtest/gtest.h>

using tavmesh::Base64;

namespace {

struct Vector {
    const char* bytes;
    const char* text;
};

// RFC 4648 section 10, plus the three 1-, 2- and 3-byte group shapes with high bits set.
const Vector kVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"\xff", "/w=="},
    {"\xff\xfe", "//4="},
    {"\xfb\xff\xbf", "+/+/"},
};

TEST(Base64Test, EncodesAndDecodesFixedVectors) {
    for (const auto& v : kVectors) {
        const QByteArray bytes(v.bytes);
        EXPECT_EQ(Base64::encode(bytes), QString::fromLatin1(v.text)) << v.text;
        EXPECT_EQ(Base64::encode(bytes.constData(), bytes.size()), QString::fromLatin1(v.text)) << v.text;
        const auto decoded = Base64::decode(QString::fromLatin1(v.text));
        ASSERT_TRUE(decoded.has_value()) << v.text;
        EXPECT_EQ(*decoded, bytes) << v.text;
    }
}

TEST(Base64Test, RoundTripsEveryLengthAndByteValue) {
    QByteArray bytes;
    for (int i = 0; i < 256; ++i) {
        bytes.append(char(i));
    }
    auto* rng = QRandomGenerator::global();
    for (int n = 0; n < 300; ++n) {
        bytes.append(char(rng->bounded(256)));
        const QString text = Base64::encode(bytes);
        ASSERT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
        ASSERT_EQ(Base64::decode(text), bytes);
        const QByteArray ascii = text.toLatin1();
        ASSERT_EQ(Base64::decode(ascii.constData(), ascii.size()), bytes);
    }
}

// The word-at-a-time paths against Qt's own codec, at every length around their group sizes and
// with a unit outside ASCII at every place of a group.
TEST(Base64Test, WordPathsMatchQtAndCheckEveryUnit) {
    QByteArray bytes;
    for (int n = 0; n <= 40; ++n) {
        const QString text = Base64::encode(bytes);
        ASSERT_EQ(text, QString::fromLatin1(bytes.toBase64())) << n;
        ASSERT_EQ(Base64::decode(text), bytes) << n;
        bytes.append(char(0xA5 ^ (n * 37)));
    }
    for (int at = 0; at < 8; ++at) {
        QString text = QStringLiteral("Zm9vYmFy");
        text[at] = QChar(0x0141);
        EXPECT_FALSE(Base64::decode(text).has_value()) << at;
    }
}

TEST(Base64Test, EmptyAndAbsentInputs) {
    EXPECT_TRUE(Base64::encode(QByteArray()).isEmpty());
    EXPECT_TRUE(Base64::encode(nullptr, 0).isEmpty());
    ASSERT_TRUE(Base64::decode(QStringLiteral("")).has_value());
    EXPECT_TRUE(Base64::decode(QStringLiteral(""))->isEmpty());
    EXPECT_FALSE(Base64::decode(QString()).has_value());
    EXPECT_FALSE(Base64::decode(nullptr, 4).has_value());
    EXPECT_FALSE(Base64::decode("Zm9v", -1).has_value());
}

TEST(Base64Test, SkipsLineBreaksAnywhere) {
    const struct {
        const char* text;
        const char* bytes;
    } cases[] = {
        {"Zm\r\n9vYmE=\n", "fooba"},      // inside a group, and after the last one
        {"\r\nZm9v\nYmFy\r\n", "foobar"}, // before the first group and between groups
        {"Zm9v\n\n\n", "foo"},
        {"Zg=\n=", "f"}, // the dropped "=" still counts as padding
        {"\n\r\n", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Base64::decode(QString::fromLatin1(c.text)), QByteArray(c.bytes)) << c.text;
    }
}

TEST(Base64Test, ShortOrMalformedInputStaysInsideItsBounds) {
    const struct {
        QByteArray text;
        QByteArray bytes;
    } cases[] = {
        {"Zm8", "fo"}, // missing "=" counts as padding
        {"Zg", "f"},
        {"Zm9vY", "foo"}, // a lone final character gives no byte
        {"Z", ""},
        {"====", ""},
        {"Zg==Zg==", "ff"}, // padding inside the text closes its group only
        {"Zm9v\x80\xff\xfe\xfd", QByteArray("foo\x00\x00\x00", 6)}, // high bytes lie outside the alphabet
        {"!!!!", QByteArray("\x00\x00\x00", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Base64::decode(c.text.constData(), c.text.size()), c.bytes) << c.text.toStdString();
    }
}

TEST(Base64Test, NonAsciiTextDecodesToNothing) {
    // U+0141 and U+010D have the low bytes of "A" and of a carriage return: whole units are checked,
    // inside a full group, in a short last group and after a line break.
    const char* const cases[] = {"Zm9v\u00e9", "Zm9v\u0141AAA", "Zm\u010d9v", "\nZ\u0141", "Zm9v\U0001F600"};
    for (const char* text : cases) {
        EXPECT_FALSE(Base64::decode(QString::fromUtf8(text)).has_value()) << text;
    }
}

// The byte forms against the UTF-16 ones: texts made as bytes match at every length, and a long text
// with any one odd byte at any place (inside or at the edge of the wide steps) reads alike through
// all three decoders. A byte outside ASCII counts as 0 for raw bytes, and makes a text none.
TEST(Base64Test, ByteFormsMatchTheTextForms) {
    QByteArray bytes;
    for (int n = 0; n <= 100; ++n) {
        ASSERT_EQ(Base64::encodeAscii(bytes), Base64::encode(bytes).toLatin1()) << n;
        ASSERT_EQ(Base64::decodeText(Base64::encodeAscii(bytes)), bytes) << n;
        bytes.append(char(0x5A ^ (n * 71)));
    }
    EXPECT_EQ(Base64::encodeAscii(QByteArray()), QByteArray(""));
    EXPECT_FALSE(Base64::decodeText(QByteArrayView()).has_value());

    const QByteArray clean = Base64::encodeAscii(bytes.left(60)); // 80 characters, no padding
    const char odd[] = {'\n', '\r', '=', '!', '@', '[', '`', '{', ':', '/', '+', '\x80', '\xff', '\x0'};
    for (qsizetype at = 0; at < clean.size(); ++at) {
        for (const char c : odd) {
            QByteArray text = clean;
            text[at] = c;
            const bool high = (static_cast<unsigned char>(c) & 0x80) != 0;
            QByteArray asAscii = text;
            asAscii[at] = high ? '!' : c;
            const auto expected = Base64::decode(QString::fromLatin1(asAscii));
            ASSERT_EQ(Base64::decode(text.constData(), text.size()), expected) << at << " " << int(c);
            if (high) {
                ASSERT_FALSE(Base64::decodeText(text).has_value()) << at;
            } else {
                ASSERT_EQ(Base64::decodeText(text), expected) << at << " " << int(c);
            }
        }
    }
}

} // namespace
