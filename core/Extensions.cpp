#include "core/Extensions.h"

#include "core/DataDetector.h"

#include <QRegularExpression>
#include <QUuid>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

namespace tavmesh {

namespace {

constexpr int kNoQuote = -1;
constexpr int kDoubleQuote = 34;
constexpr int kApostrophe = 39;

constexpr char16_t kXmlSpecials[] = u"\n\r\t&><\"'";

// The index of the first of the characters above at or after `from`, or `n` when none follows. Long
// texts (the Base64 of file blocks, whole messages carried inside others) go through here, so eight
// characters are compared at once with the compiler's vector types.
using Lanes = std::uint16_t __attribute__((vector_size(16)));
constexpr qsizetype kLaneCount = sizeof(Lanes) / sizeof(std::uint16_t);

// Every lane holding c. Built from a lane-typed value: clang 14 fails on a comparison of the vector
// with a char16_t directly.
constexpr Lanes lane(char16_t c) {
    const std::uint16_t u = c;
    return Lanes{u, u, u, u, u, u, u, u};
}

bool isXmlSpecial(char16_t c) {
    return std::char_traits<char16_t>::find(kXmlSpecials, std::size(kXmlSpecials) - 1, c) != nullptr;
}

qsizetype findXmlSpecial(const char16_t* c, qsizetype from, qsizetype n) {
    qsizetype i = from;
    for (; i + kLaneCount <= n; i += kLaneCount) {
        Lanes v;
        std::memcpy(&v, c + i, sizeof v);
        const Lanes found = (v == lane(u'\n')) | (v == lane(u'\r')) | (v == lane(u'\t')) | (v == lane(u'&')) |
                            (v == lane(u'>')) | (v == lane(u'<')) | (v == lane(u'"')) | (v == lane(u'\''));
        std::uint64_t halves[2];
        std::memcpy(halves, &found, sizeof halves);
        if ((halves[0] | halves[1]) != 0) {
            break;
        }
    }
    for (; i < n; ++i) {
        if (isXmlSpecial(c[i])) {
            return i;
        }
    }
    return n;
}

constexpr QStringView kRegExpSpecials = u"[\\^$.|?*+(){}";

constexpr auto kEmailPattern = "[A-Z0-9a-z._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,4}";

QString unitName(const char* unit) {
    // No translations are shipped: the unit name stands for itself.
    return QString::fromLatin1(unit);
}

} // namespace

QString Extensions::writeEscapedWithQuote(const QString& text, int quote) {
    // The specials are all ASCII, so comparing UTF-16 code units compares whole characters: a
    // surrogate or a combining mark never equals one of them.
    const char16_t* in = reinterpret_cast<const char16_t*>(text.constData());
    const qsizetype n = text.size();
    qsizetype special = findXmlSpecial(in, 0, n);
    if (special == n) {
        return text;
    }
    QString out;
    out.reserve(n + n / 4 + 8);
    // The runs between specials are copied whole.
    for (qsizetype from = 0; from < n; special = findXmlSpecial(in, from, n)) {
        out += QStringView(in + from, special - from);
        if (special == n) {
            break;
        }
        const char16_t c = in[special];
        from = special + 1;
        switch (c) {
        case u'<':
            out += u"&lt;";
            break;
        case u'>':
            out += u"&gt;";
            break;
        case u'&':
            out += u"&amp;";
            break;
        case u'\r':
            out += u"&#13;";
            break;
        case u'\t':
        case u'\n':
            if (quote == kNoQuote) {
                out += QChar(c);
            } else {
                out += QStringLiteral("&#%1;").arg(int(c));
            }
            break;
        case u'"':
            out += quote == kDoubleQuote ? QStringView(u"&quot;") : QStringView(u"\"");
            break;
        default: // the apostrophe
            out += quote == kApostrophe ? QStringView(u"&apos;") : QStringView(u"'");
        }
    }
    return out;
}

QString Extensions::escapeRegExpChar(const QString& text) {
    // Every special is ASCII: a table of 128 answers, made once.
    static const auto special = [] {
        std::array<bool, 128> table{};
        for (QChar c : kRegExpSpecials) {
            table[c.unicode()] = true;
        }
        return table;
    }();
    QString out(text.size() * 2, Qt::Uninitialized);
    QChar* next = out.data();
    for (QChar c : text) {
        if (c.unicode() < special.size() && special[c.unicode()]) {
            *next++ = u'\\';
        }
        *next++ = c;
    }
    out.truncate(next - out.constData());
    return out;
}

QString Extensions::stringUUID() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

QString Extensions::formatBytes(qint64 count) {
    if (count > 1000000000) {
        return QString::asprintf("%3.3f ", double(count) / 1e9) + unitName("GB");
    }
    if (count > 1000000) {
        return QString::asprintf("%3.2f ", double(count) / 1e6) + unitName("MB");
    }
    if (count > 1000) {
        return QString::asprintf("%3.1f ", double(count) / 1e3) + unitName("KB");
    }
    return QString::asprintf("%lld ", static_cast<long long>(count)) + unitName("bytes");
}

bool Extensions::isValidEmail(const QString& text) {
    static const QRegularExpression re(QRegularExpression::anchoredPattern(QLatin1StringView(kEmailPattern)));
    return re.match(text).hasMatch();
}

bool Extensions::isValidURL(const QString& text) {
    return DataDetector::countLinks(text) == 1;
}

bool Extensions::isValidPhone(const QString& text) {
    return DataDetector::countPhoneNumbers(text) == 1;
}

} // namespace tavmesh
