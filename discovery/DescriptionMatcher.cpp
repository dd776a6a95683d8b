#include "discovery/DescriptionMatcher.h"

#include "platform/text/DateParser.h"
#include "platform/text/NumberParser.h"
#include "platform/text/Regex.h"

#include <QStringView>

namespace tavmesh {

namespace {

const platform::DateParser& dateParser() {
    thread_local const platform::DateParser parser(QString::fromLatin1(DescriptionMatcher::kDateFormat));
    return parser;
}

const platform::NumberParser& numberParser() {
    thread_local const platform::NumberParser parser;
    return parser;
}

// Characters with a meaning in an ICU pattern outside a set.
bool hasRegexSyntax(QStringView text) {
    for (QChar c : text) {
        switch (c.unicode()) {
        case u'\\':
        case u'^':
        case u'$':
        case u'.':
        case u'|':
        case u'?':
        case u'*':
        case u'+':
        case u'(':
        case u')':
        case u'[':
        case u']':
        case u'{':
        case u'}':
            return true;
        default:
            break;
        }
    }
    return false;
}

bool isLineEnd(QChar c) {
    const char16_t u = c.unicode();
    return u == u'\n' || u == u'\r' || u == 0x0b || u == 0x0c || u == 0x85 || u == 0x2028 || u == 0x2029;
}

// The rest after "^literal" for which "$" still matches: the end, or one line end at the end.
bool isFinalLineEnd(QStringView rest) {
    if (rest.isEmpty()) {
        return true;
    }
    if (rest.size() == 1) {
        return isLineEnd(rest.at(0));
    }
    return rest.size() == 2 && rest.at(0) == u'\r' && rest.at(1) == u'\n';
}

// A backslash before an ASCII character that is no letter or digit quotes it; before anything
// else it names a class or an escape sequence.
bool isQuotable(QChar c) {
    return c.unicode() < 0x80 && !c.isLetterOrNumber();
}

// Whether value matches "^pattern$" for a pattern that reads as one literal text (the rule of
// exactValueOf), compared without building that text; nothing for any other pattern.
std::optional<bool> matchesEscapedLiteral(QStringView pattern, QStringView value) {
    bool same = true;
    qsizetype at = 0;
    QChar last;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        QChar c = pattern.at(i);
        if (c == u'\\') {
            if (i + 1 == pattern.size() || !isQuotable(pattern.at(i + 1))) {
                return std::nullopt;
            }
            c = pattern.at(++i);
        } else if (hasRegexSyntax(QStringView(&c, 1))) {
            return std::nullopt;
        }
        same = same && at < value.size() && value.at(at) == c;
        ++at;
        last = c;
    }
    if (pattern.isEmpty() || isLineEnd(last)) {
        return std::nullopt;
    }
    return same && isFinalLineEnd(value.mid(at));
}

// "^pattern$" searched in value; a pattern without regex syntax, or whose syntax characters are
// all quoted, is compared directly, with the result the expression search would give.
bool matchesAnchored(const QString& pattern, const QString& value, MatchBudget* budget) {
    if (!hasRegexSyntax(pattern)) {
        return value.startsWith(pattern) && isFinalLineEnd(QStringView(value).mid(pattern.size()));
    }
    if (const auto literal = matchesEscapedLiteral(pattern, value)) {
        return *literal;
    }
    if (budget && budget->exhausted(true)) {
        return false;
    }
    return platform::Regex::search(pattern, value, platform::Regex::Anchoring::WholeValue);
}

bool matchesSearch(QStringView expression, const QString& value, MatchBudget* budget) {
    if (expression.isEmpty()) {
        return true;
    }
    if (!hasRegexSyntax(expression)) {
        return value.contains(expression);
    }
    if (budget && budget->exhausted(true)) {
        return false;
    }
    return platform::Regex::search(expression.toString(), value);
}

bool matchesDate(QChar op, QStringView rest, const QString& value) {
    const std::optional<double> bound = dateParser().parse(rest.toString());
    if (!bound) {
        return false;
    }
    const std::optional<double> date = dateParser().parse(value);
    if (!date) {
        return false;
    }
    switch (op.unicode()) {
    case u'+':
        return *date > *bound;
    case u'=':
        return *date == *bound;
    default:
        return *date < *bound;
    }
}

bool matchesNumber(QChar op, QStringView rest, const QString& value) {
    const auto bound = numberParser().parse(rest.toString());
    if (!bound) {
        return false;
    }
    const auto number = numberParser().parse(value);
    if (!number) {
        return false;
    }
    const std::partial_ordering order = platform::NumberParser::compare(*number, *bound);
    switch (op.unicode()) {
    case u'>':
        return order >= 0;
    case u'=':
        return order == 0;
    default:
        return order <= 0;
    }
}

bool isDateOrRangeOperator(QChar c) {
    return c == u'+' || c == u'=' || c == u'-';
}

enum class Offered { End, OtherName, SameName };

// Whether a description parameter ends the scan, has another name, or has the wanted name (then
// its value is copied out, so that the pattern is matched outside the parameter's lock).
Offered inspect(const ResourceParam& offered, const QString& wantedName, QString* value) {
    return offered.withFields([&](const QString& n, const QString& v) {
        if (n.isNull() || v.isNull()) {
            return Offered::End;
        }
        if (n != wantedName) {
            return Offered::OtherName;
        }
        *value = v;
        return Offered::SameName;
    });
}

bool matchValue(const QString& pattern, const QString& value, MatchBudget* budget) {
    if (pattern.isEmpty()) {
        return true;
    }
    const QChar first = pattern.at(0);
    if (first == u'*') {
        return matchesSearch(QStringView(pattern).mid(1), value, budget);
    }
    if (pattern.size() >= 2 && isDateOrRangeOperator(pattern.at(1))) {
        if (first == u'$') {
            return matchesDate(pattern.at(1), QStringView(pattern).mid(2), value);
        }
        // Recognised but without a defined comparison: matches nothing.
        if (first == u'@') {
            return false;
        }
    }
    if (first == u'>' || first == u'=' || first == u'<') {
        return matchesNumber(first, QStringView(pattern).mid(1), value);
    }
    return matchesAnchored(pattern, value, budget);
}

} // namespace

bool DescriptionMatcher::matchAttributes(const QString& pattern, const QString& value) {
    return matchValue(pattern, value, nullptr);
}

std::optional<QString> DescriptionMatcher::exactValueOf(const QString& pattern) {
    if (pattern.isEmpty()) {
        return std::nullopt;
    }
    // The leading characters that choose another rule than the anchored expression.
    const QChar first = pattern.at(0);
    if (first == u'*' || first == u'>' || first == u'=' || first == u'<' ||
        (pattern.size() >= 2 && isDateOrRangeOperator(pattern.at(1)) && (first == u'$' || first == u'@'))) {
        return std::nullopt;
    }
    QString text(pattern.size(), Qt::Uninitialized);
    QChar* next = text.data();
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern.at(i);
        if (c == u'\\') {
            if (i + 1 == pattern.size() || !isQuotable(pattern.at(i + 1))) {
                return std::nullopt;
            }
            *next++ = pattern.at(++i);
        } else if (hasRegexSyntax(QStringView(&c, 1))) {
            return std::nullopt;
        } else {
            *next++ = c;
        }
    }
    text.truncate(next - text.constData());
    if (isLineEnd(text.back())) {
        return std::nullopt;
    }
    return text;
}

QString DescriptionMatcher::exactForm(const QString& value) {
    if (value.endsWith(QLatin1String("\r\n"))) {
        return value.chopped(2);
    }
    if (!value.isEmpty() && isLineEnd(value.back())) {
        return value.chopped(1);
    }
    return value;
}

bool DescriptionMatcher::hasOnlyLiteralCriteria(const ResourceDescription& request) {
    const auto literal = [](const QString& pattern) { return pattern.isEmpty() || exactValueOf(pattern); };
    if (!literal(request.uid()) || !literal(request.owner()) || !literal(request.resName()) ||
        !literal(request.resType())) {
        return false;
    }
    for (const auto& wanted : request.params()) {
        // A parameter without a name or value matches nothing, at once.
        if (wanted && !wanted->withFields([&](const QString&, const QString& v) { return v.isNull() || literal(v); })) {
            return false;
        }
    }
    return true;
}

bool DescriptionMatcher::matchesRequest(const ResourceDescription& request,
                                        const ResourceDescription& description) {
    return matchesRequest(request, description, nullptr);
}

bool DescriptionMatcher::matchesRequest(const ResourceDescription& request,
                                        const ResourceDescription& description, MatchBudget* budget) {
    // An empty pattern matches every value: the description's field is read only for another.
    using Field = QString (ResourceDescription::*)() const;
    for (const Field field :
         {&ResourceDescription::uid, &ResourceDescription::owner, &ResourceDescription::resName,
          &ResourceDescription::resType}) {
        const QString pattern = (request.*field)();
        if (!pattern.isEmpty() && !matchValue(pattern, (description.*field)(), budget)) {
            return false;
        }
    }
    for (const auto& wanted : request.params()) {
        QString wantedName;
        QString wantedValue;
        if (wanted) {
            wanted->withFields([&](const QString& n, const QString& v) {
                wantedName = n;
                wantedValue = v;
            });
        }
        if (wantedName.isNull() || wantedValue.isNull()) {
            return false;
        }
        bool found = false;
        for (const auto& offered : description.params()) {
            // Template and description parameters multiply: each pair is a step.
            if (budget && budget->exhausted()) {
                return false;
            }
            QString value;
            const Offered kind = offered ? inspect(*offered, wantedName, &value) : Offered::End;
            if (kind == Offered::End) {
                break;
            }
            // One counting parameter is enough to decide.
            if (kind == Offered::SameName && matchValue(wantedValue, value, budget)) {
                found = true;
                break;
            }
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

} // namespace tavmesh
