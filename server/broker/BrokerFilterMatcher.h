#pragma once

#include "server/store/BrokerStore.h"

#include <QString>

namespace tavmesh {
class MatchBudget;
class TavEventFilter;
class TavTopicFilter;
} // namespace tavmesh

namespace tavmesh::server {

// How the broker reads a filter's values: "" matches any value; a value starting with "*" is an ICU
// regular expression searched anywhere in the field (under the time limit of platform::Regex: a
// search that runs out of time, or a pattern that does not compile, matches nothing); in the date
// field "$-", "$+" and "$=" followed by a millisecond date compare strictly before, strictly after
// and at it; any other value matches the field's text exactly. With a budget, an exhausted one matches
// nothing more: the caller then treats the matching as incomplete.
class BrokerFilterMatcher {
public:
    BrokerFilterMatcher() = delete;

    static bool matchesText(const QString& filterValue, const QString& value, MatchBudget* budget = nullptr);
    static bool matchesDate(const QString& filterValue, qint64 date, MatchBudget* budget = nullptr);
    // False for a date comparison whose date is not a decimal integer.
    static bool isValidDateValue(const QString& filterValue);
    // The earliest date the value can match ("$+" and "$="); 0 for any other value.
    static qint64 earliestDate(const QString& filterValue);

    static bool matches(const TavTopicFilter& filter, const BrokerTopicEntry& topic,
                        MatchBudget* budget = nullptr);
    static bool matches(const TavEventFilter& filter, const BrokerEventEntry& event,
                        MatchBudget* budget = nullptr);
};

} // namespace tavmesh::server
