#include "core/Extensions.h"

#include "core/DataDetector.h"

#include <QRegularExpression>
#include <QUuid>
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

// Whether the text holds one of the characters above. Long texts (the Base64 of file blocks) go
// through here, so eight characters are compared at once with the compiler's vector types.
using Lanes = std::uint16_t __attribute__((vector_size(16)));
constexpr qsizetype kLaneCount = sizeof(Lanes) / sizeof(std::uint16_t);

bool holdsXmlSpecial(const QString& text) {
    const char16_t* c = reinterpret_cast<const char16_t*>(text.constData());
    const qsizetype n = text.size();
    qsizetype i = 0;
    for (; i + kLaneCount <= n; i += kLaneCount) {
        Lanes v;
        std::memcpy(&v, c + i, sizeof v);
        const Lanes found = (v == u'\n') | (v == u'\r') | (v == u'\t') | (v == u'&') | (v == u'>') |
                            (v == u'<') | (v == u'"') | (v == u'\'');
        std::uint64_t halves[2];
        std::memcpy(halves, &found, sizeof halves);
        if ((halves[0] | halves[1]) != 0) {
            return true;
        }
    }
    for (; i < n; ++i) {
        if (std::char_traits<char16_t>::find(kXmlSpecials, std::size(kXmlSpecials) - 1, c[i]) != nullptr) {
            return true;
        }
    }
    return false;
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
    if (!holdsXmlSpecial(text)) {
        return text;
    }
    QString out;
    out.reserve(text.size() + text.size() / 4 + 8);
    for (QChar c : text) {
        switch (c.unicode()) {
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
                out += c;
            } else {
                out += QStringLiteral("&#%1;").arg(c.unicode());
            }
            break;
        case u'"':
            out += quote == kDoubleQuote ? QStringView(u"&quot;") : QStringView(u"\"");
            break;
        case u'\'':
            out += quote == kApostrophe ? QStringView(u"&apos;") : QStringView(u"'");
            break;
        default:
            out += c;
        }
    }
    return out;
}

QString Extensions::escapeRegExpChar(const QString& text) {
    QString out;
    out.reserve(text.size() * 2);
    for (QChar c : text) {
        if (kRegExpSpecials.contains(c)) {
            out += u'\\';
        }
        out += c;
    }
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
