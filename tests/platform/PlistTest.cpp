/*
 * Checks reading and writing of property lists in their XML and binary forms, with the values held
 * in QVariant. Round trips go through toXml or toBinary and back through parse, which accepts
 * either form. Other tests feed binary data built by hand, so that reading is checked apart from
 * writing. Input that cannot be read must give an empty optional, with an error text where the
 * caller asks for one.
 */
#include "platform/Plist.h"

#include <QDateTime>
#include <QTimeZone>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <utility>

using tavmesh::platform::Plist;

TEST(Plist, XmlRoundTripKeepsEveryKind) {
    QVariantMap map;
    map.insert(QStringLiteral("text"), QStringLiteral("a <b> & \"c\" é"));
    map.insert(QStringLiteral("yes"), true);
    map.insert(QStringLiteral("int"), qint64(42));
    map.insert(QStringLiteral("real"), 2.5);
    // The length is given because the data starts with a zero byte; taken as a C string it would
    // be empty.
    map.insert(QStringLiteral("data"), QByteArray("\x00\x01\xff", 3));
    // A whole second in UTC, since the XML date form has no place for fractions of a second or
    // another time zone.
    map.insert(QStringLiteral("date"), QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9), QTimeZone::utc()));
    map.insert(QStringLiteral("list"), QVariantList{QStringLiteral("x"), qint64(1)});

    QString error;
    const auto back = Plist::parse(Plist::toXml(map), &error);
    ASSERT_TRUE(back.has_value()) << error.toStdString();
    const QVariantMap got = back->toMap();
    EXPECT_EQ(got.value(QStringLiteral("text")).toString(), map.value(QStringLiteral("text")).toString());
    // The type is checked as well as the value, because toBool would also turn a number or a text
    // into true.
    EXPECT_EQ(got.value(QStringLiteral("yes")).typeId(), QMetaType::Bool);
    EXPECT_TRUE(got.value(QStringLiteral("yes")).toBool());
    EXPECT_EQ(got.value(QStringLiteral("int")).toLongLong(), 42);
    EXPECT_DOUBLE_EQ(got.value(QStringLiteral("real")).toDouble(), 2.5);
    EXPECT_EQ(got.value(QStringLiteral("data")).toByteArray(), QByteArray("\x00\x01\xff", 3));
    EXPECT_EQ(got.value(QStringLiteral("date")).toDateTime(), map.value(QStringLiteral("date")).toDateTime());
    EXPECT_EQ(got.value(QStringLiteral("list")).toList().size(), 2);
}

TEST(Plist, ReadsBinaryForm) {
    // bplist00 holding the dictionary {"a": true}.
    const unsigned char bin[] = {'b',  'p',  'l',  'i',  's', 't', '0', '0', 0xd1, 0x01, 0x02, 0x51, 'a',
                                 0x09, 0x08, 0x0b, 0x0d, 0,   0,   0,   0,   0,    0,    1,    1,    0,
                                 0,    0,    0,    0,    0,   0,   3,   0,   0,    0,    0,    0,    0,
                                 0,    0,    0,    0,    0,   0,   0,   0,   0,    0x0e};
    // The bytes contain zeros, so the length has to come from sizeof.
    const auto value = Plist::parse(QByteArray(reinterpret_cast<const char*>(bin), sizeof(bin)));
    ASSERT_TRUE(value.has_value());
    EXPECT_TRUE(value->toMap().value(QStringLiteral("a")).toBool());
}

namespace {

// bplist00 holding {key: value}, both UTF-16 strings.
QByteArray binaryDictOfUtf16(const std::u16string& key, const std::u16string& value) {
    QByteArray b("bplist00");
    const auto utf16 = [&b](const std::u16string& text) {
        // The high half 6 marks a UTF-16 string and the low half holds its length in units, so two
        // units give 0x62. This works up to 14 units; 15 would mean that a separate length
        // follows.
        b.append(char(0x60 | text.size()));
        for (char16_t unit : text) {
            // Units are stored with the high byte first, whatever the byte order of the machine.
            b.append(char(unit >> 8)).append(char(unit & 0xff));
        }
    };
    const char dict = char(b.size());
    // A dictionary with one pair, followed by the object numbers of its key, 1, and its value, 2.
    // The dictionary itself is object 0.
    b.append(char(0xd1)).append(char(1)).append(char(2));
    const char keyAt = char(b.size());
    utf16(key);
    const char valueAt = char(b.size());
    utf16(value);
    const char table = char(b.size());
    // The table lists offsets by object number, so this order must match the numbers used in the
    // dictionary.
    b.append(dict).append(keyAt).append(valueAt);
    QByteArray trailer(32, '\0');
    // Offsets and object numbers are one byte wide each. The later fields are eight bytes, high
    // byte first, so small values go into their last byte: three objects at 15 and the start of
    // the table at 31. The top object stays 0, the dictionary.
    trailer[6] = 1;
    trailer[7] = 1;
    trailer[15] = 3;
    trailer[31] = table;
    return b + trailer;
}

} // namespace

TEST(Plist, TextHoldingNulIsRefusedNotFatal) {
    using namespace std::literals;
    // A dictionary from the same builder is read correctly first, so the refusals below come from
    // the NUL and not from a badly built file.
    const auto fine = Plist::parse(binaryDictOfUtf16(u"k\u00e9", u"v\u00fc"));
    ASSERT_TRUE(fine.has_value());
    EXPECT_EQ(fine->toMap().value(QStringLiteral("k\u00e9")).toString(), QStringLiteral("v\u00fc"));

    // The s suffix keeps the full length of the literal; without it the string would end at the
    // NUL and the case would test nothing.
    for (const auto& [key, value] : {std::pair<std::u16string, std::u16string>{u"a\0b"s, u"v"s},
                                     {u"k"s, u"c\0d"s}}) {
        QString error;
        EXPECT_FALSE(Plist::parse(binaryDictOfUtf16(key, value), &error).has_value());
        EXPECT_FALSE(error.isEmpty());
    }
    for (std::string_view xml : {"<plist><dict><key>k</key><string>a\0b</string></dict></plist>"sv,
                                 "<plist><dict><key>a\0b</key><string>v</string></dict></plist>"sv}) {
        EXPECT_FALSE(Plist::parse(QByteArray(xml.data(), qsizetype(xml.size()))).has_value());
    }
}

TEST(Plist, BadInputGivesAnErrorText) {
    // The last of these has the right signature but no usable body, so it gets past a check of the
    // first bytes alone.
    for (const QByteArray& bad : {QByteArray(), QByteArray("not a plist"), QByteArray("bplist00garbage")}) {
        QString error;
        EXPECT_FALSE(Plist::parse(bad, &error).has_value()) << bad.toStdString();
        EXPECT_FALSE(error.isEmpty());
    }
    QString error;
    EXPECT_FALSE(Plist::readFile(QStringLiteral("/nonexistent/x.plist"), &error).has_value());
    EXPECT_FALSE(error.isEmpty());
}

TEST(Plist, BinaryFormKeepsAnArrayOfStringsInOrder) {
    const QStringList oids{QStringLiteral("alice"), QStringLiteral("alice#0#1.5"), QStringLiteral("é ü"),
                           QString()};
    const auto bin = Plist::toBinary(QVariant(oids));
    ASSERT_TRUE(bin.has_value());
    EXPECT_TRUE(bin->startsWith("bplist00"));
    const auto back = Plist::parse(*bin);
    ASSERT_TRUE(back.has_value());
    QStringList expected = oids;
    expected.last() = QStringLiteral("");
    EXPECT_EQ(back->toStringList(), expected);
    // An empty array is a valid value and must not be confused with a failure.
    const auto empty = Plist::toBinary(QVariant(QVariantList()));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(Plist::parse(*empty)->toList().size(), 0);
}
