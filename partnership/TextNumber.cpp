/*
 * Reads numbers and yes/no answers from the start of a text without ever failing: leading blanks
 * and one sign are skipped, and what follows the number is ignored.
 */
#include "partnership/TextNumber.h"

#include <algorithm>
#include <limits>

namespace tavmesh {

namespace {

qsizetype skipBlanks(QStringView text, qsizetype i = 0) {
    while (i < text.size() && text[i].isSpace()) {
        ++i;
    }
    return i;
}

bool isDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}

} // namespace

qint64 TextNumber::leadingInteger(QStringView text) {
    qsizetype i = skipBlanks(text);
    const bool negative = i < text.size() && text[i] == u'-';
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) {
        ++i;
    }
    // Accumulated negatively, since the negative range is one larger.
    constexpr qint64 kMin = std::numeric_limits<qint64>::min();
    qint64 value = 0;
    for (; i < text.size() && isDigit(text[i]); ++i) {
        const int digit = text[i].unicode() - u'0';
        // The limit is tested before multiplying, so nothing overflows: with value at
        // -922337203685477580, digit 8 still fits and digit 9 gives kMin, which further digits
        // keep.
        value = value < (kMin + digit) / 10 ? kMin : value * 10 - digit;
    }
    if (negative) {
        return value;
    }
    // Negating kMin would overflow, so "9223372036854775808" gives the largest qint64.
    return value == kMin ? std::numeric_limits<qint64>::max() : -value;
}

qint32 TextNumber::saturated(qint64 value) {
    return qint32(
        std::clamp<qint64>(value, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max()));
}

// The first character after sign and zeros decides: "007" and "-yes" are true, "0" and "0.5"
// false.
bool TextNumber::yesNo(QStringView text) {
    qsizetype i = skipBlanks(text);
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) {
        ++i;
    }
    while (i < text.size() && text[i] == u'0') {
        ++i;
    }
    if (i >= text.size()) {
        return false;
    }
    const QChar c = text[i];
    return c == u'Y' || c == u'y' || c == u'T' || c == u't' || (c >= u'1' && c <= u'9');
}

} // namespace tavmesh
