#include "platform/text/Regex.h"

#include <QHash>
#include <memory>
#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace tavmesh::platform {

namespace {

struct MatcherCache {
    // A null matcher records a pattern that does not compile.
    QHash<QString, std::shared_ptr<icu::RegexMatcher>> matchers;
    QHash<QString, std::shared_ptr<icu::RegexMatcher>> anchoredMatchers;
};

MatcherCache& cache() {
    thread_local MatcherCache c;
    return c;
}

// Read-only alias of the QString's UTF-16 data; valid while the QString lives unchanged.
icu::UnicodeString alias(const QString& text) {
    return icu::UnicodeString(false, reinterpret_cast<const UChar*>(text.utf16()),
                              static_cast<int32_t>(text.size()));
}

icu::UnicodeString copyOf(const QString& text) {
    return icu::UnicodeString(reinterpret_cast<const UChar*>(text.utf16()),
                              static_cast<int32_t>(text.size()));
}

// The matcher stays owned by the cache; it lives until the next look-up on this thread.
icu::RegexMatcher* matcherFor(const QString& pattern, Regex::Anchoring anchoring) {
    MatcherCache& c = cache();
    auto& matchers = anchoring == Regex::Anchoring::WholeValue ? c.anchoredMatchers : c.matchers;
    auto it = matchers.constFind(pattern);
    if (it != matchers.constEnd()) {
        return it.value().get();
    }
    if (matchers.size() >= Regex::kCacheCapacity) {
        matchers.clear();
    }
    const QString expression =
        anchoring == Regex::Anchoring::WholeValue ? QLatin1Char('^') + pattern + QLatin1Char('$') : pattern;
    UErrorCode status = U_ZERO_ERROR;
    std::shared_ptr<icu::RegexMatcher> matcher(new icu::RegexMatcher(copyOf(expression), 0, status));
    if (U_SUCCESS(status)) {
        matcher->setTimeLimit(Regex::kTimeLimitSteps, status);
    }
    if (U_FAILURE(status)) {
        matcher.reset();
    }
    matchers.insert(pattern, matcher);
    return matcher.get();
}

} // namespace

bool Regex::search(const QString& pattern, const QString& text, Anchoring anchoring) {
    icu::RegexMatcher* matcher = matcherFor(pattern, anchoring);
    if (!matcher) {
        return false;
    }
    const icu::UnicodeString input = alias(text);
    matcher->reset(input);
    UErrorCode status = U_ZERO_ERROR;
    const bool found = matcher->find(status);
    // Drop the matcher's reference to the caller's text before it goes away.
    static const icu::UnicodeString empty;
    matcher->reset(empty);
    // A search that ran out of time (U_REGEX_TIME_OUT) counts as no match.
    return found && U_SUCCESS(status);
}

} // namespace tavmesh::platform
