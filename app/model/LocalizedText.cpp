/*
 * Looks up a translated pattern and fills in its arguments in one pass from left to right.
 * Inserted text is not scanned again, so a "%@" inside an argument stays as it is.
 */
#include "app/model/LocalizedText.h"

#include <QCoreApplication>

namespace sondrel {

QString LocalizedText::text(const char* key, const QStringList& arguments) {
    return format(QCoreApplication::translate(kContext, key), arguments);
}

QString LocalizedText::format(const QString& pattern, const QStringList& arguments) {
    QString out;
    out.reserve(pattern.size());
    qsizetype next = 0;
    const qsizetype size = pattern.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar c = pattern[i];
        if (c != QLatin1Char('%') || i + 1 >= size) {
            out += c;
            continue;
        }
        const QChar d = pattern[i + 1];
        if (d == QLatin1Char('%')) {
            out += c;
            ++i;
        } else if (d == QLatin1Char('@')) {
            // Numbered places do not advance this counter: "%2$@ %@" with a and b gives "b a". A
            // missing argument gives an empty text.
            out += arguments.value(next++);
            ++i;
        } else if (d.isDigit()) {
            qsizetype j = i + 1;
            qsizetype n = 0;
            // The bound stops reading after a few digits, so a long number cannot overflow.
            while (j < size && pattern[j].isDigit() && n < 1000) {
                n = n * 10 + pattern[j].digitValue();
                ++j;
            }
            if (j + 1 < size && pattern[j] == QLatin1Char('$') && pattern[j + 1] == QLatin1Char('@') && n >= 1) {
                out += arguments.value(n - 1);
                i = j + 1;
            } else {
                // Only the percent sign is copied; the loop then copies the digits, leaving "5%3"
                // unchanged.
                out += c;
            }
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace sondrel
