#include "platform/text/DateParser.h"
#include "platform/text/NumberParser.h"

#include <gtest/gtest.h>
#include <unicode/timezone.h>

using namespace tavmesh::platform;

TEST(DateParser, ReadsInTheDefaultTimeZone) {
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("Europe/Berlin"));
    DateParser parser(QStringLiteral("yyyy-MM-dd HH:mm:ss:SSS"));
    // 2024-01-01 00:00:00.123 in Berlin is 2023-12-31 23:00:00.123 UTC.
    EXPECT_EQ(parser.parse(QStringLiteral("2024-01-01 00:00:00:123")), 1704063600123.0);
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
    EXPECT_EQ(parser.parse(QStringLiteral("2024-01-01 00:00:00:123")), 1704067200123.0);
}

TEST(DateParser, IsStrict) {
    DateParser parser(QStringLiteral("yyyy-MM-dd HH:mm:ss:SSS"));
    for (const char* text :
         {"", "2024-01-01", "2024-01-01 00:00:00:000x", " 2024-01-01 00:00:00:000", "2024-13-01 00:00:00:000",
          "2024-01-32 00:00:00:000", "2024-01-01 24:00:00:000", "2024-01-01 00:60:00:000",
          "2024-01-01 00:00:00.000", "2024/01/01 00:00:00:000", "2024-01-01  00:00:00:000",
          "2024-01-01 00: 00:00:000", "2024-1-01 00:00:00:000"}) {
        EXPECT_FALSE(parser.parse(QString::fromLatin1(text)).has_value()) << text;
    }
    EXPECT_TRUE(parser.parse(QStringLiteral("2024-02-29 23:59:59:999")).has_value());
}

TEST(NumberParser, ParsesWholeTextsAndComparesByValue) {
    NumberParser parser;
    const auto twelve = parser.parse(QStringLiteral("12"));
    const auto minusThree = parser.parse(QStringLiteral("-3"));
    ASSERT_TRUE(twelve && minusThree);
    EXPECT_EQ(NumberParser::compare(*twelve, *minusThree), std::partial_ordering::greater);
    EXPECT_EQ(NumberParser::compare(*twelve, NumberParser::Number(12.0)), std::partial_ordering::equivalent);
    const auto big = parser.parse(QStringLiteral("9223372036854775807"));
    ASSERT_TRUE(big);
    EXPECT_EQ(std::get<qint64>(*big), std::numeric_limits<qint64>::max());
    // Plain integers agree with the formatter's reading; longer ones go through it.
    for (const char* text :
         {"0", "-0", "007", "-123456789012345678", "1234567890123456789", "-9223372036854775808"}) {
        const auto value = parser.parse(QString::fromLatin1(text));
        ASSERT_TRUE(value) << text;
        EXPECT_EQ(NumberParser::compare(
                      *value, NumberParser::Number(static_cast<qint64>(std::strtoll(text, nullptr, 10)))),
                  std::partial_ordering::equivalent)
            << text;
    }
    for (const char* text : {"", "abc", "12abc", "1 2", " ", "-", "--1", "1-"}) {
        EXPECT_FALSE(parser.parse(QString::fromLatin1(text)).has_value()) << text;
    }
}
