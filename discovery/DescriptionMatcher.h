#pragma once

#include "discovery/MatchBudget.h"
#include "discovery/ResourceDescription.h"

#include <QString>
#include <optional>

namespace tavmesh {

// The description matching language: whether a description answers a template whose uid,
// owner, name, type and parameter values are patterns. Pure code, usable without a running
// middleware and from any thread.
class DescriptionMatcher {
public:
    DescriptionMatcher() = delete;

    // Date form of "$+", "$=" and "$-" patterns and of the values they compare with.
    static constexpr const char* kDateFormat = "yyyy-MM-dd HH:mm:ss:SSS";

    static bool matchesRequest(const ResourceDescription& request, const ResourceDescription& description);
    // The same within a budget: false as soon as the budget is exhausted, whatever the answer
    // would have been (the caller asks the budget which it was).
    static bool matchesRequest(const ResourceDescription& request, const ResourceDescription& description,
                               MatchBudget* budget);
    // Whether value matches pattern. A null or empty pattern matches every value.
    static bool matchAttributes(const QString& pattern, const QString& value);

    // The one text a pattern stands for when it can be read only as that literal text (a plain
    // value, or one whose expression characters are all escaped): it matches exactly the values
    // whose exactForm() is that text. Nothing for any other pattern, and for a text that ends
    // with a line end (the anchored match treats a final line end apart).
    static std::optional<QString> exactValueOf(const QString& pattern);
    // The value without one final line end, which an anchored match lets through.
    static QString exactForm(const QString& value);
    // Whether every criterion of the template is empty or one literal text (exactValueOf): matching
    // it against a description is then a few comparisons of texts, never an expression's search.
    static bool hasOnlyLiteralCriteria(const ResourceDescription& request);
};

} // namespace tavmesh
