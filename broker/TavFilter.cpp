/*
 * Turns a caller's value or date into the text form the server interprets and stores it. Attribute
 * values go through the virtual setValue(), so the derived filter decides which field receives
 * them, while the date lives here.
 */
#include "broker/TavFilter.h"

#include "broker/BrokerUtils.h"
#include "core/Extensions.h"

namespace tavmesh {

void TavFilter::anyValueForAtt(int att) {
    setValue(QStringLiteral(""), att);
}

void TavFilter::specificValue(const QString& value, int att) {
    setValue(value, att);
}

void TavFilter::startWithValue(const QString& value, int att) {
    setPattern(kStartsWithFormat, value, att);
}

void TavFilter::endWithValue(const QString& value, int att) {
    setPattern(kEndsWithFormat, value, att);
}

void TavFilter::containsValue(const QString& value, int att) {
    setPattern(kContainsFormat, value, att);
}

// The escaped value is put in place of "%1" whole: it may itself hold "%".
void TavFilter::setPattern(const char* format, const QString& value, int att) {
    // For "abc" and the starts-with format, the placeholder is at index 2 and the result is
    // "*^abc" followed by the rest of the format.
    QString pattern = QString::fromLatin1(format);
    const qsizetype at = pattern.indexOf(QLatin1String("%1"));
    pattern.replace(at, 2, Extensions::escapeRegExpChar(value));
    setValue(pattern, att);
}

// The three date methods write the same field, so the last call wins: a before and an after do not
// add up to a range.
void TavFilter::setsBefore(qint64 date) {
    setDate(QLatin1String(kBefore) + BrokerUtils::dateToString(date));
}

void TavFilter::setsAfter(qint64 date) {
    setDate(QLatin1String(kAfter) + BrokerUtils::dateToString(date));
}

void TavFilter::setsAt(qint64 date) {
    setDate(QLatin1String(kAt) + BrokerUtils::dateToString(date));
}

QString TavFilter::date() const {
    return read(date_);
}

void TavFilter::setDate(const QString& date) {
    store(date_, date);
}

} // namespace tavmesh
