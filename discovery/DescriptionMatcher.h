#pragma once

#include "discovery/MatchBudget.h"
#include "discovery/ResourceDescription.h"

#include <QString>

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
};

} // namespace tavmesh
