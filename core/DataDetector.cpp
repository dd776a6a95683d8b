/*
 * Counts links by testing whole words, and phone numbers by scanning characters. countLinks splits
 * at whitespace, trims punctuation around each word and matches the rest against one anchored
 * pattern. countPhoneNumbers gathers a run of digits and separators from each possible start,
 * judges it by its digit count and neighbours, and goes on where the run ended.
 */
#include "core/DataDetector.h"

#include <QRegularExpression>
#include <QStringList>

namespace tavmesh {

namespace {

constexpr QStringView kLeadingTrim = u"(<\"'";
constexpr QStringView kTrailingTrim = u".,;:!?)>\"'";
constexpr QStringView kPhoneSeparators = u" -./()";

constexpr int kMinPhoneDigits = 7;
constexpr int kMaxPhoneDigits = 15;

const QRegularExpression& linkPattern() {
    static const QRegularExpression re(QRegularExpression::anchoredPattern(QStringLiteral(
        "(?:[A-Za-z][A-Za-z0-9+.-]*://[A-Za-z0-9\\[][^\\s]*"
        "|(?:mailto:)?[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\\.[A-Za-z0-9-]+)*\\.[A-Za-z]{2,}"
        "|[Ww][Ww][Ww]\\.[A-Za-z0-9-]+(?:\\.[A-Za-z0-9-]+)*\\.[A-Za-z]{2,}(?:[/?#][^\\s]*)?)")));
    return re;
}

// Narrower than QChar::isDigit, which also accepts the decimal digits of other scripts.
bool isAsciiDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}

} // namespace

int DataDetector::countLinks(const QString& text) {
    int count = 0;
    const QStringList words = text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    for (const QString& word : words) {
        QStringView w(word);
        // Emptiness is tested first because a word of punctuation alone is trimmed away
        // completely, and front() needs a character.
        while (!w.isEmpty() && kLeadingTrim.contains(w.front())) {
            w = w.mid(1);
        }
        while (!w.isEmpty() && kTrailingTrim.contains(w.back())) {
            w.chop(1);
        }
        if (!w.isEmpty() && linkPattern().match(w).hasMatch()) {
            ++count;
        }
    }
    return count;
}

int DataDetector::countPhoneNumbers(const QString& text) {
    int count = 0;
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = text[i];
        const bool plusStart = c == u'+' && i + 1 < n && isAsciiDigit(text[i + 1]);
        const bool parenStart = c == u'(' && i + 1 < n && isAsciiDigit(text[i + 1]);
        const bool boundary = i == 0 || !text[i - 1].isLetterOrNumber();
        if (!(isAsciiDigit(c) || plusStart || parenStart) || !boundary) {
            ++i;
            continue;
        }
        qsizetype end = i + 1;
        // -1 does not outlast the loop below: a start at "+" or "(" requires a digit right behind
        // it.
        qsizetype lastDigit = isAsciiDigit(c) ? i : -1;
        int digits = isAsciiDigit(c) ? 1 : 0;
        // One blank continues the run, so "555-1234 555-1234" is a single number of 14 digits;
        // with two blanks between them it is two numbers of 7.
        while (end < n) {
            const QChar d = text[end];
            if (isAsciiDigit(d)) {
                ++digits;
                lastDigit = end;
            } else if (!kPhoneSeparators.contains(d) || (d == u' ' && text[end - 1] == u' ')) {
                break;
            }
            ++end;
        }
        const qsizetype after = lastDigit + 1;
        // A closing ")" right after the last digit belongs to the run; anything glued on does not.
        const bool glued = end < n && text[end].isLetterOrNumber() && end == after;
        if (!glued && digits >= kMinPhoneDigits && digits <= kMaxPhoneDigits) {
            ++count;
        }
        // Scanning resumes at the character that ended the run, so a rejected run is skipped whole
        // and not tried again from its middle.
        i = end;
    }
    return count;
}

} // namespace tavmesh
