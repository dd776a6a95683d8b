/*
 * Checks the text helpers of Extensions: markup and pattern escaping, fresh identifiers, byte
 * counts made readable, and tests for mail addresses, links and phone numbers. Most tests run a
 * table of inputs through one static call and compare exact results. The escaping tests also
 * compare data pointers, because a text with nothing to escape must come back sharing its storage,
 * while a found special makes a new text.
 */
#include "core/Extensions.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

using tavmesh::Extensions;

namespace {

TEST(ExtensionsTest, TextWithoutSpecialsComesBackUnchanged) {
    const QString text = QStringLiteral("plain text \u00e9\u00e8 with 100% ascii-ish content");
    const QString out = Extensions::writeEscapedWithQuote(text, 34);
    EXPECT_EQ(out, text);
    EXPECT_EQ(out.constData(), text.constData()); // the same text, not a copy
}

TEST(ExtensionsTest, EscapesPerQuoteArgument) {
    const QString text = QStringLiteral("a\nb&c<d>e\rf\tg\"h'i");
    // The numbers 34 and 39 are the character codes of the double quote and the apostrophe, and
    // the quote named by the argument is the one escaped. With -1, newline, tab and both quotes
    // stay. With 0 no quote matches, yet newline and tab are still escaped. The characters &, <, >
    // and the carriage return are escaped in all four cases.
    const struct {
        int quote;
        QString expected;
    } cases[] = {
        {-1, QStringLiteral("a\nb&amp;c&lt;d&gt;e&#13;f\tg\"h'i")},
        {34, QStringLiteral("a&#10;b&amp;c&lt;d&gt;e&#13;f&#9;g&quot;h'i")},
        {39, QStringLiteral("a&#10;b&amp;c&lt;d&gt;e&#13;f&#9;g\"h&apos;i")},
        {0, QStringLiteral("a&#10;b&amp;c&lt;d&gt;e&#13;f&#9;g\"h'i")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Extensions::writeEscapedWithQuote(text, c.quote), c.expected) << c.quote;
    }
}

// Long texts are scanned eight characters at a time and the runs between specials copied whole: a
// special found at any place, the text around it kept, none made up by characters that merely share
// its low byte.
TEST(ExtensionsTest, EverySpecialIsFoundWhereverItStands) {
    const QString specials = QStringLiteral("\n\r\t&<>\"'");
    // Runs parallel to the specials, index by index. The last entry stays a bare apostrophe
    // because the calls that use this list pass 34.
    const QStringList escaped{QStringLiteral("&#10;"), QStringLiteral("&#13;"), QStringLiteral("&#9;"),
                              QStringLiteral("&amp;"), QStringLiteral("&lt;"),  QStringLiteral("&gt;"),
                              QStringLiteral("&quot;"), QStringLiteral("'")};
    // Lengths 1 to 19 cover texts shorter than one step of eight, exact multiples, and two steps
    // with three characters left over. The filler runs from A to S at most, so it holds no special
    // itself.
    for (qsizetype length = 1; length <= 19; ++length) {
        QString plain;
        for (qsizetype i = 0; i < length; ++i) {
            plain += QChar(char16_t(u'A' + i));
        }
        EXPECT_EQ(Extensions::writeEscapedWithQuote(plain, 34).constData(), plain.constData()) << length;
        for (qsizetype at = 0; at < length; ++at) {
            for (qsizetype k = 0; k < specials.size(); ++k) {
                QString text = plain;
                text[at] = specials[k];
                const QString out = Extensions::writeEscapedWithQuote(text, 34);
                // A found special makes a new text (even for a quote that stays as it is).
                EXPECT_NE(out.constData(), text.constData()) << length << " " << at;
                // The left and right parts must survive unchanged, which catches a run copied one
                // character too short or too long around the special.
                EXPECT_EQ(out, plain.left(at) + escaped[k] + plain.mid(at + 1)) << length << " " << at;
            }
        }
        // Specials side by side and at both ends.
        const QString text = QStringLiteral("<&") + plain + QStringLiteral(">>");
        EXPECT_EQ(Extensions::writeEscapedWithQuote(text, -1),
                  QStringLiteral("&lt;&amp;") + plain + QStringLiteral("&gt;&gt;"));
    }
    const QString lookalikes(
        QStringLiteral("\u0126\u013c\u0126\u013e\u0122\u0127\u010a\u010d")); // 0x26, 0x3c... + 0x100
    // Doubling the eight lookalikes gives sixteen characters, two full steps of the scan.
    EXPECT_EQ(Extensions::writeEscapedWithQuote(lookalikes + lookalikes, 34), lookalikes + lookalikes);
}

TEST(ExtensionsTest, EscapingKeepsNonAsciiAndCombiningMarks) {
    // "&" and "<" followed by a combining acute accent, an accented letter and a character outside the BMP.
    const QString text = QString::fromUtf8("\xc3\xa9&\xcc\x81<\xcc\x81 \xf0\x9f\x98\x80&");
    // The replacement works on single UTF-16 units: the combining accent stays behind the escaped
    // character, and the surrogate pair is not split.
    EXPECT_EQ(Extensions::writeEscapedWithQuote(text, -1),
              QString::fromUtf8("\xc3\xa9&amp;\xcc\x81&lt;\xcc\x81 \xf0\x9f\x98\x80&amp;"));
}

TEST(ExtensionsTest, EscapeRegExpCharEscapesTheThirteenSpecials) {
    const QString specials = QStringLiteral("[\\^$.|?*+(){}");
    QString expected;
    for (QChar c : specials) {
        expected += u'\\';
        expected += c;
    }
    EXPECT_EQ(Extensions::escapeRegExpChar(specials), expected);
    // The closing square bracket, the hyphen and the accented letter are not among the thirteen
    // and pass through without a backslash.
    EXPECT_EQ(Extensions::escapeRegExpChar(QStringLiteral("a.b[c]-d\u00e9")),
              QStringLiteral("a\\.b\\[c]-d\u00e9"));

    // The escaped text matches itself literally.
    const QString user = QStringLiteral("x+y (z) {1} $5 ^a|b? c*");
    // The pattern is anchored, so the whole text has to match. An unescaped plus would already
    // break it: "x+y" as a pattern wants one or more x directly followed by y.
    const QRegularExpression re(QRegularExpression::anchoredPattern(Extensions::escapeRegExpChar(user)));
    EXPECT_TRUE(re.isValid());
    EXPECT_TRUE(re.match(user).hasMatch());
}

TEST(ExtensionsTest, StringUUIDIsUpperCaseAndFresh) {
    // The \A and \z anchors tie the form to the whole text; a plain $ would also accept a trailing
    // newline.
    const QRegularExpression form(
        QStringLiteral("\\A[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\z"));
    const QString a = Extensions::stringUUID();
    EXPECT_TRUE(form.match(a).hasMatch()) << a.toStdString();
    EXPECT_NE(a, Extensions::stringUUID());
}

TEST(ExtensionsTest, FormatBytesUsesStrictLimits) {
    // A unit begins strictly above its limit: 1000 is still in bytes and 1001 becomes 1.0 KB,
    // since the divisor is 1000. Likewise 1000000 stays 1000.0 KB. KB has one decimal, MB two and
    // GB three; GB is the largest unit, and a negative count prints as bytes.
    const struct {
        qint64 count;
        const char* text;
    } cases[] = {
        {0, "0 bytes"},           {1000, "1000 bytes"},
        {1001, "1.0 KB"},         {1500, "1.5 KB"},
        {1000000, "1000.0 KB"},   {1000001, "1.00 MB"},
        {2500000, "2.50 MB"},     {1000000000, "1000.00 MB"},
        {1000000001, "1.000 GB"}, {1234567890123, "1234.568 GB"},
        {-5, "-5 bytes"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Extensions::formatBytes(c.count), QString::fromLatin1(c.text)) << c.count;
    }
}

TEST(ExtensionsTest, IsValidEmailMatchesTheWholeText) {
    // Endings of two to four letters pass (uk, com, info), while those of one letter and of six
    // fail. Text around an address makes the whole input invalid.
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"john.doe@example.com", true},
        {"a_b%c+d-e@mail-host.co.uk", true},
        {"x@y.info", true},
        {"x@y.museum", false},
        {"x@y.c", false},
        {"no-at.example.com", false},
        {"@example.com", false},
        {"a b@example.com", false},
        {"a@example.com extra", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Extensions::isValidEmail(QString::fromLatin1(c.text)), c.valid) << c.text;
    }
}

TEST(ExtensionsTest, IsValidURLWantsExactlyOneLink) {
    // Text around the link is allowed, unlike in the mail check. A www name and a bare mail
    // address count as links, but a plain host name or a scheme with nothing behind it does not.
    // Two links fail just as none does.
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"https://example.org/a?b=c", true},
        {"see (http://example.org).", true},
        {"www.example.org/path", true},
        {"mailto:someone@example.org", true},
        {"someone@example.org", true},
        {"http://a.org and http://b.org", false},
        {"example.org", false},
        {"just words", false},
        {"http://", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Extensions::isValidURL(QString::fromLatin1(c.text)), c.valid) << c.text;
    }
}

TEST(ExtensionsTest, IsValidPhoneWantsExactlyOnePhoneNumber) {
    // Six digits are too few and sixteen too many. Words around the number are accepted if a space
    // parts them from it, and two numbers in one text fail.
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"+49 30 1234567", true},
        {"call (555) 123-4567 now", true},
        {"555.123.4567", true},
        {"123456", false},           // too few digits
        {"1234567890123456", false}, // too many
        {"abc1234567", false},       // glued to letters
        {"555-1234567 or 555-7654321", false},
        {"no number", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Extensions::isValidPhone(QString::fromLatin1(c.text)), c.valid) << c.text;
    }
}

} // namespace
