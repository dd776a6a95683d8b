#pragma once

#include "broker/BrokerRecord.h"

#include <QString>

namespace tavmesh {

// What the two query filters share: the value forms the server interprets. A field holds "" (any
// value), a value to match exactly, a regular expression marked by a leading "*", or, in `date`, a
// comparison marked by "$-" (before), "$+" (after) or "$=" (at) and a millisecond date text.
class TavFilter : public BrokerRecord {
public:
    static constexpr const char* kStartsWithFormat = "*^%1[.\n\r]*";
    static constexpr const char* kEndsWithFormat = "*[.\n\r]*%1$";
    static constexpr const char* kContainsFormat = "*[.\n\r]*%1[.\n\r]*";
    static constexpr const char* kBefore = "$-";
    static constexpr const char* kAfter = "$+";
    static constexpr const char* kAt = "$=";

    virtual ~TavFilter() = default;

    // Stores the value into the field the attribute number names; another number stores nothing.
    virtual void setValue(const QString& value, int att) = 0;

    void anyValueForAtt(int att);
    void specificValue(const QString& value, int att);
    // The value with its regular-expression characters escaped, inside the pattern of each form.
    void startWithValue(const QString& value, int att);
    void endWithValue(const QString& value, int att);
    void containsValue(const QString& value, int att);
    // Dates in milliseconds since 1970-01-01 00:00 UTC.
    void setsBefore(qint64 date);
    void setsAfter(qint64 date);
    void setsAt(qint64 date);

    QString date() const;
    void setDate(const QString& date);

protected:
    TavFilter() = default;

private:
    void setPattern(const char* format, const QString& value, int att);

    QString date_ = QStringLiteral("");
};

} // namespace tavmesh
