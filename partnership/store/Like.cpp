#include "partnership/store/Like.h"

namespace tavmesh {

bool likeMatches(QStringView text, QStringView pattern) {
    // Greedy, going back only to the latest "*": linear space, no recursion.
    qsizetype t = 0;
    qsizetype p = 0;
    qsizetype starAt = -1;
    qsizetype textAtStar = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == u'*') {
            starAt = p++;
            textAtStar = t;
        } else if (p < pattern.size() && pattern[p] == u'?') {
            // One character, which may take two code units.
            ++p;
            t += text[t].isHighSurrogate() && t + 1 < text.size() && text[t + 1].isLowSurrogate() ? 2 : 1;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (starAt >= 0) {
            p = starAt + 1;
            t = ++textAtStar;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*') {
        ++p;
    }
    return p == pattern.size();
}

} // namespace tavmesh
