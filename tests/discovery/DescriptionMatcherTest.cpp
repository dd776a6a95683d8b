#include "discovery/DescriptionMatcher.h"

#include "platform/text/Regex.h"

#include <chrono>
#include <gtest/gtest.h>

using namespace tavmesh;

namespace {

struct Case {
    const char* pattern;
    const char* value;
    bool matches;
};

std::shared_ptr<ResourceDescription> withParams(const QList<std::pair<QString, QString>>& params) {
    auto d = ResourceDescription::create();
    for (const auto& [n, v] : params) {
        auto p = std::make_shared<ResourceParam>();
        if (n != QLatin1String("<none>")) {
            p->setName(n);
        }
        p->setValue(v);
        d->params().append(p);
    }
    return d;
}

} // namespace

TEST(DescriptionMatcher, ValuePatterns) {
    const Case cases[] = {
        // Empty pattern and the bare star match everything.
        {"", "", true},
        {"", "anything", true},
        {"*", "", true},
        {"*", "x", true},
        // Whole-value regular expressions, case-sensitive.
        {"abc", "abc", true},
        {"abc", "xabc", false},
        {"abc", "abcd", false},
        {"ABC", "abc", false},
        {"a.c", "abc", true},
        {"a|b", "a", true},
        {"r[0-9]+", "r12", true},
        {"r[0-9]+", "r1x", false},
        // Searched expressions after a star.
        {"*abc", "xabcd", true},
        {"*^ab", "abx", true},
        {"*^ab", "xab", false},
        {"*re", "red", true},
        {"*RE", "red", false},
        // A pattern that does not compile matches nothing.
        {"(", "(", false},
        {"*[", "[", false},
        // Numbers: ">" and "<" include the bound.
        {">5", "5", true},
        {">5", "12", true},
        {">5", "4", false},
        {">5", "five", false},
        {"=5", "5", true},
        {"=5", "6", false},
        {"<5", "5", true},
        {"<5", "-3", true},
        {"<5", "6", false},
        {">abc", "abc", false},
        {">", "1", false},
        {">-2", "-1", true},
        {">9007199254740992", "9007199254740993", true},
        {"<9007199254740992", "9007199254740993", false},
        // Recognised but without a comparison: nothing.
        {"@+x", "x", false},
        {"@=", "", false},
        {"@-1", "0", false},
        // Only the two-character forms are date or range patterns.
        {"@x", "@x", true},
        {"$x", "$x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            DescriptionMatcher::matchAttributes(QString::fromUtf8(c.pattern), QString::fromUtf8(c.value)),
            c.matches)
            << "pattern '" << c.pattern << "' value '" << c.value << "'";
    }
    EXPECT_TRUE(DescriptionMatcher::matchAttributes(QString(), QString()));
    EXPECT_TRUE(DescriptionMatcher::matchAttributes(QString(), QStringLiteral("x")));
}

TEST(DescriptionMatcher, DatePatterns) {
    const Case cases[] = {
        {"$+2024-03-01 10:00:00:000", "2024-03-01 10:00:00:001", true},
        {"$+2024-03-01 10:00:00:000", "2024-03-01 10:00:00:000", false},
        {"$+2024-03-01 10:00:00:000", "2025-01-01", false},
        {"$=2024-03-01 10:00:00:000", "2024-03-01 10:00:00:000", true},
        {"$=2024-03-01 10:00:00:000", "2024-03-01 10:00:00:001", false},
        {"$-2024-03-01 10:00:00:000", "2024-02-29 23:59:59:999", true},
        {"$-2024-03-01 10:00:00:000", "2024-03-01 10:00:00:000", false},
        // A bound that does not parse matches nothing, not even itself.
        {"$+2024-03-01", "2024-03-01", false},
        {"$=2024-02-30 10:00:00:000", "2024-02-30 10:00:00:000", false},
        {"$=2024-03-01 10:00:00.000", "2024-03-01 10:00:00.000", false},
        // The whole value must be read.
        {"$-2024-03-01 10:00:00:000", "2024-01-01 10:00:00:000 trailing", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            DescriptionMatcher::matchAttributes(QString::fromUtf8(c.pattern), QString::fromUtf8(c.value)),
            c.matches)
            << "pattern '" << c.pattern << "' value '" << c.value << "'";
    }
}

// Literal patterns, plain or with every expression character quoted, are compared without ICU;
// the answers must be those of the expression search.
TEST(DescriptionMatcher, LiteralPatternsAgreeWithTheExpressionSearch) {
    // Each pattern with the text it stands for; a quoted letter or digit and a quoted line end
    // leave the comparison to ICU.
    const std::pair<QString, QString> patterns[] = {
        {QStringLiteral("abc"), QStringLiteral("abc")},
        {QStringLiteral("a b"), QStringLiteral("a b")},
        {QStringLiteral("\u00e9t\u00e9"), QStringLiteral("\u00e9t\u00e9")},
        {QStringLiteral("x-y_z:1/2"), QStringLiteral("x-y_z:1/2")},
        {QStringLiteral("@x"), QStringLiteral("@x")},
        {QStringLiteral("#1"), QStringLiteral("#1")},
        {QStringLiteral("10\\.0\\.0\\.1"), QStringLiteral("10.0.0.1")},
        {QStringLiteral("tav\\+1\\(x\\)"), QStringLiteral("tav+1(x)")},
        {QStringLiteral("\\\\"), QStringLiteral("\\")},
        {QStringLiteral("\\*x"), QStringLiteral("*x")},
        {QStringLiteral("a\\ b\\$"), QStringLiteral("a b$")},
        {QStringLiteral("a\\.\\d"), QStringLiteral("a.1")},
        {QStringLiteral("a\\.\\\n"), QStringLiteral("a.\n")}};
    const QString tails[] = {QString(),
                             QStringLiteral("\n"),
                             QStringLiteral("\r"),
                             QStringLiteral("\r\n"),
                             QStringLiteral("\n\n"),
                             QStringLiteral("\u0085"),
                             QStringLiteral("\u2028"),
                             QStringLiteral("\u2029"),
                             QStringLiteral("\u000b"),
                             QStringLiteral("\u000c"),
                             QStringLiteral("\n\r"),
                             QStringLiteral(" "),
                             QStringLiteral("x")};
    for (const auto& [p, text] : patterns) {
        for (const QString& tail : tails) {
            for (const QString& value : {p + tail, tail + p, p.left(1) + tail, text + tail, tail + text}) {
                const bool viaIcu = platform::Regex::search(QLatin1Char('^') + p + QLatin1Char('$'), value);
                EXPECT_EQ(DescriptionMatcher::matchAttributes(p, value), viaIcu)
                    << p.toStdString() << " / " << value.toUtf8().toHex().constData();
                const bool searchViaIcu = platform::Regex::search(p, value);
                EXPECT_EQ(DescriptionMatcher::matchAttributes(QLatin1Char('*') + p, value), searchViaIcu)
                    << p.toStdString() << " / " << value.toUtf8().toHex().constData();
            }
        }
    }
}

TEST(DescriptionMatcher, RunawayExpressionCountsAsNoMatch) {
    const QString value = QString(40, u'a') + QLatin1Char('!');
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(DescriptionMatcher::matchAttributes(QStringLiteral("(a+)+b"), value));
    EXPECT_FALSE(DescriptionMatcher::matchAttributes(QStringLiteral("*(a|aa)+$"), value));
    // The same matcher serves the next search normally.
    EXPECT_TRUE(DescriptionMatcher::matchAttributes(QStringLiteral("(a+)+b"), QStringLiteral("aab")));
    // Not a speed check: without the limit these searches would run for ages.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST(DescriptionMatcher, FieldsAndParameters) {
    auto desc = withParams({{"color", "red"}, {"size", "12"}});
    desc->setUid(QStringLiteral("uid_1"));
    desc->setOwner(QStringLiteral("alice"));
    desc->setResName(QStringLiteral("room"));
    desc->setResType(QStringLiteral("address"));

    auto request = ResourceDescription::create();
    EXPECT_TRUE(DescriptionMatcher::matchesRequest(*request, *desc));
    request->setResType(QStringLiteral("addr"));
    EXPECT_FALSE(DescriptionMatcher::matchesRequest(*request, *desc));
    request->setResType(QStringLiteral("*addr"));
    request->setUid(QStringLiteral("uid_[0-9]"));
    request->setOwner(QString());
    EXPECT_TRUE(DescriptionMatcher::matchesRequest(*request, *desc));
    // The version and checksum never count.
    request->setVersion(99);
    request->setChecksum(QStringLiteral("zzz"));
    EXPECT_TRUE(DescriptionMatcher::matchesRequest(*request, *desc));

    struct ParamCase {
        QList<std::pair<QString, QString>> requested;
        bool matches;
    };
    const ParamCase cases[] = {
        {{{"color", "*re"}}, true},
        {{{"Color", "*re"}}, false},
        {{{"color", "red"}, {"size", ">10"}}, true},
        {{{"color", "*r"}, {"color", "*d"}}, true},
        {{{"color", "blue"}}, false},
        {{{"size", ">10"}, {"weight", ""}}, false},
        {{{"<none>", "red"}}, false},
    };
    for (const ParamCase& c : cases) {
        auto r = withParams(c.requested);
        EXPECT_EQ(DescriptionMatcher::matchesRequest(*r, *desc), c.matches) << r->description().toStdString();
    }
}

TEST(DescriptionMatcher, ScanEndsAtAParameterWithoutNameOrValue) {
    auto desc = withParams({{"a", "1"}, {"<none>", "2"}, {"b", "3"}});
    EXPECT_TRUE(DescriptionMatcher::matchesRequest(*withParams({{"a", "1"}}), *desc));
    EXPECT_FALSE(DescriptionMatcher::matchesRequest(*withParams({{"b", "3"}}), *desc));

    // Empty texts are present: they neither end the scan nor fail the template.
    auto withEmpty = withParams({{"proxyaddr", ""}, {"host", "h"}});
    EXPECT_TRUE(
        DescriptionMatcher::matchesRequest(*withParams({{"host", "h"}, {"proxyaddr", ""}}), *withEmpty));
}

// A match of many costly pairs stops at the budget's deadline instead of running through them
// all; without a budget, or with one that has time left, the answers are the same as ever.
TEST(DescriptionMatcher, BudgetStopsAMatchAtItsDeadline) {
    QList<std::pair<QString, QString>> offered;
    for (int i = 0; i < 5000; ++i) {
        offered.append({QStringLiteral("p"), QString(28, QLatin1Char('a'))});
    }
    offered.append({QStringLiteral("p"), QStringLiteral("ab")});
    const auto description = withParams(offered);
    const auto runaway = withParams({{QStringLiteral("p"), QStringLiteral("(a|a)+b")}});

    MatchBudget soon(MatchBudget::Clock::now() + std::chrono::milliseconds(50));
    EXPECT_FALSE(DescriptionMatcher::matchesRequest(*runaway, *description, &soon));
    EXPECT_TRUE(soon.wasExhausted()) << "5000 runaway searches take seconds";
    EXPECT_TRUE(soon.exhausted()) << "once exhausted, it stays so";

    const auto plain = withParams({{QStringLiteral("p"), QStringLiteral("ab")}});
    MatchBudget ample;
    EXPECT_TRUE(DescriptionMatcher::matchesRequest(*plain, *description, &ample));
    EXPECT_FALSE(ample.wasExhausted());
    MatchBudget past(MatchBudget::Clock::now() - std::chrono::seconds(1));
    EXPECT_FALSE(DescriptionMatcher::matchesRequest(
        *runaway, *withParams({{QStringLiteral("p"), QStringLiteral("ab")}}), &past))
        << "a costly step is not taken past the deadline";
    EXPECT_TRUE(past.wasExhausted());
}

// Only templates whose every criterion is empty or a literal text count as literal: any pattern,
// in a field or in a parameter's value, makes the template one to search.
TEST(DescriptionMatcher, OnlyLiteralCriteria) {
    struct Field {
        const char* what;
        void (ResourceDescription::*set)(const QString&);
    };
    const Field fields[] = {{"uid", &ResourceDescription::setUid},
                            {"owner", &ResourceDescription::setOwner},
                            {"name", &ResourceDescription::setResName},
                            {"type", &ResourceDescription::setResType}};
    const std::pair<const char*, bool> patterns[] = {
        {"", true},       {"room-1", true},  {"a\\.b", true}, {"*lob", false},
        {"room.*", false}, {">5", false},    {"$+2020", false}, {"line\n", false},
    };
    for (const Field& field : fields) {
        for (const auto& [pattern, literal] : patterns) {
            auto t = ResourceDescription::create();
            (t.get()->*field.set)(QString::fromUtf8(pattern));
            EXPECT_EQ(DescriptionMatcher::hasOnlyLiteralCriteria(*t), literal) << field.what << " " << pattern;
        }
    }
    for (const auto& [pattern, literal] : patterns) {
        EXPECT_EQ(DescriptionMatcher::hasOnlyLiteralCriteria(
                      *withParams({{QStringLiteral("member"), QString::fromUtf8(pattern)}})),
                  literal)
            << "parameter " << pattern;
    }
    // A parameter without a value matches nothing, at once.
    auto valueless = ResourceDescription::create();
    valueless->params().append(std::make_shared<ResourceParam>());
    EXPECT_TRUE(DescriptionMatcher::hasOnlyLiteralCriteria(*valueless));
    // Every field counts: one pattern among literals is enough.
    auto mixed = withParams({{QStringLiteral("a"), QStringLiteral("x")}, {QStringLiteral("b"), QStringLiteral("y+")}});
    mixed->setUid(QStringLiteral("uid_1"));
    EXPECT_FALSE(DescriptionMatcher::hasOnlyLiteralCriteria(*mixed));
}
