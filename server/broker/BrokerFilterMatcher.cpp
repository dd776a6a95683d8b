/*
 * Decides whether a broker topic or event fits a filter, field by field. Text fields go through
 * matchesText, which takes an empty value, a pattern or an exact text; dates go through
 * matchesDate, which adds before, after and at comparisons and leaves other values to matchesText.
 * The budget passed along is asked only before a pattern is run. All of it is stateless apart from
 * that budget.
 */
#include "server/broker/BrokerFilterMatcher.h"

#include "broker/TavEventFilter.h"
#include "broker/TavFilter.h"
#include "broker/TavTopicFilter.h"
#include "discovery/MatchBudget.h"
#include "platform/text/Regex.h"

#include <optional>

namespace tavmesh::server {

namespace {

constexpr QChar kPatternMark = u'*';
// comparedDate cuts this many characters off, so the before, after and at prefixes must all have
// this length.
constexpr qsizetype kComparisonPrefixLength = 2;

enum class Comparison { Before, After, At };

std::optional<Comparison> comparisonOf(const QString& filterValue) {
    if (filterValue.startsWith(QLatin1String(TavFilter::kBefore))) {
        return Comparison::Before;
    }
    if (filterValue.startsWith(QLatin1String(TavFilter::kAfter))) {
        return Comparison::After;
    }
    if (filterValue.startsWith(QLatin1String(TavFilter::kAt))) {
        return Comparison::At;
    }
    return std::nullopt;
}

// Nothing comes back when the rest is empty, is no whole number or does not fit 64 bits: 1500
// after the prefix is read, 15x is not.
std::optional<qint64> comparedDate(const QString& filterValue) {
    bool ok = false;
    const qint64 date = filterValue.mid(kComparisonPrefixLength).toLongLong(&ok);
    return ok ? std::optional<qint64>(date) : std::nullopt;
}

} // namespace

bool BrokerFilterMatcher::matchesText(const QString& filterValue, const QString& value, MatchBudget* budget) {
    if (filterValue.isEmpty()) {
        return true;
    }
    if (filterValue.startsWith(kPatternMark)) {
        // A spent budget counts as no match, so a false answer does not prove that the texts
        // differ. Without a budget the pattern is simply run.
        if (budget && budget->exhausted(true)) {
            return false;
        }
        return platform::Regex::search(filterValue.mid(1), value);
    }
    return filterValue == value;
}

bool BrokerFilterMatcher::matchesDate(const QString& filterValue, qint64 date, MatchBudget* budget) {
    const std::optional<Comparison> comparison = comparisonOf(filterValue);
    if (!comparison) {
        // The date is compared as decimal text, so the filter value 1500 fits only the date 1500,
        // and a pattern is tried on those digits.
        return matchesText(filterValue, QString::number(date), budget);
    }
    const std::optional<qint64> compared = comparedDate(filterValue);
    if (!compared) {
        // A comparison with an unreadable number matches no date, unlike an empty filter value,
        // which matches every one.
        return false;
    }
    switch (*comparison) {
    case Comparison::Before:
        return date < *compared;
    case Comparison::After:
        return date > *compared;
    case Comparison::At:
        return date == *compared;
    }
    return false;
}

// Gives a lower bound for the dates a comparison can match: after 1500 gives 1501, at 1500 gives
// 1500. Before, plain text, patterns and unreadable numbers give 0.
qint64 BrokerFilterMatcher::earliestDate(const QString& filterValue) {
    const std::optional<Comparison> comparison = comparisonOf(filterValue);
    const std::optional<qint64> compared = comparison ? comparedDate(filterValue) : std::nullopt;
    if (!compared || *comparison == Comparison::Before) {
        return 0;
    }
    return *comparison == Comparison::After ? *compared + 1 : *compared;
}

bool BrokerFilterMatcher::isValidDateValue(const QString& filterValue) {
    // Only a comparison can be invalid, when its number cannot be read; empty values, plain text
    // and patterns pass.
    return !comparisonOf(filterValue) || comparedDate(filterValue).has_value();
}

bool BrokerFilterMatcher::matches(const TavTopicFilter& filter, const BrokerTopicEntry& topic,
                                  MatchBudget* budget) {
    // Every field must fit, and the first that does not ends the test, so patterns in later fields
    // cost no budget.
    return matchesText(filter.name(), topic.name, budget) &&
           matchesText(filter.registredID(), topic.id, budget) &&
           matchesText(filter.owner(), topic.owner, budget) &&
           matchesText(filter.location(), topic.location, budget) &&
           matchesDate(filter.date(), topic.registrationDate, budget);
}

bool BrokerFilterMatcher::matches(const TavEventFilter& filter, const BrokerEventEntry& event,
                                  MatchBudget* budget) {
    return matchesText(filter.name(), event.name, budget) &&
           matchesText(filter.registredID(), event.id, budget) &&
           matchesText(filter.publisher(), event.publisher, budget) &&
           matchesText(filter.topicID(), event.topicId, budget) &&
           matchesText(filter.location(), event.location, budget) &&
           matchesText(filter.description(), event.description, budget) &&
           matchesDate(filter.date(), event.publicationDate, budget);
}

} // namespace tavmesh::server
