#pragma once

#include <QString>

namespace tavmesh::platform {

// ICU regular-expression search for patterns that may come from outside (peers, templates).
// Compiled patterns are kept per thread, so a pattern met again costs no compilation. Every
// search runs under an ICU time limit: a search that runs out of time answers false, like a
// pattern that does not compile.
class Regex {
public:
    // ICU match-engine steps (each some thousands of engine operations, on the order of a
    // millisecond) a single search may take before it is abandoned.
    static constexpr int kTimeLimitSteps = 10;
    // Compiled patterns kept per thread; the cache starts over when it is full.
    static constexpr int kCacheCapacity = 256;

    enum class Anchoring {
        None,
        // The expression "^" pattern "$", built only when the pattern is first compiled.
        WholeValue,
    };

    // True when the ICU pattern finds a match in text (case-sensitive, no flags, the whole
    // text as search range).
    static bool search(const QString& pattern, const QString& text, Anchoring anchoring = Anchoring::None);
};

} // namespace tavmesh::platform
