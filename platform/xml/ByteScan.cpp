/*
 * Skips blocks of bytes that hold no member of a nibble-table set, choosing at run time between
 * AVX2-encoded steps and no skipping at all. Either way the caller finishes the scan from the
 * returned position, byte by byte if need be. sets.exact is not looked at here, so callers must
 * pass complete tables, or members could be skipped.
 */
#include "platform/xml/ByteScan.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tavmesh::platform {

namespace {

#if defined(__x86_64__)
// The members of the set among 16 bytes: a lane not 0 for each.
__attribute__((target("avx2"))) inline __m128i membersWide(const char* at, __m128i low, __m128i high) {
    // The mask drops bits that the 16-bit shift below drags in from the neighbouring byte, and
    // keeps each shuffle index within 0 to 15.
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return _mm_and_si128(_mm_shuffle_epi8(low, _mm_and_si128(v, nibble)),
                         _mm_shuffle_epi8(high, _mm_and_si128(_mm_srli_epi16(v, 4), nibble)));
}

__attribute__((target("avx2"))) inline bool noLaneWide(__m128i found) {
    // Each zero lane compares to all ones and gives one mask bit, so 0xFFFF means all sixteen are
    // zero.
    return _mm_movemask_epi8(_mm_cmpeq_epi8(found, _mm_setzero_si128())) == 0xFFFF;
}

__attribute__((target("avx2"))) qsizetype skipOutsideWide(const char* bytes, qsizetype i, qsizetype n,
                                                             const ByteScan::NibbleSets& sets) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sets.low));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sets.high));
    // No load reaches past n: with 100 bytes left, one step of 64 and two of 16 pass 96 at most.
    for (; i + 4 * 16 <= n; i += 4 * 16) {
        const __m128i found = _mm_or_si128(
            _mm_or_si128(membersWide(bytes + i, low, high), membersWide(bytes + i + 16, low, high)),
            _mm_or_si128(membersWide(bytes + i + 32, low, high), membersWide(bytes + i + 48, low, high)));
        // i stays at the block's start, and the loop below narrows the place down to 16 bytes.
        if (!noLaneWide(found)) {
            break;
        }
    }
    for (; i + 16 <= n; i += 16) {
        if (!noLaneWide(membersWide(bytes + i, low, high))) {
            break;
        }
    }
    return i;
}
#endif

} // namespace

bool ByteScan::hasWideSteps() {
#if defined(__x86_64__)
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
#else
    return false;
#endif
}

qsizetype ByteScan::skipOutside(const char* bytes, qsizetype from, qsizetype n, const NibbleSets& sets) {
#if defined(__x86_64__)
    if (hasWideSteps()) {
        return skipOutsideWide(bytes, from, n, sets);
    }
#endif
    Q_UNUSED(bytes);
    Q_UNUSED(n);
    Q_UNUSED(sets);
    return from;
}

} // namespace tavmesh::platform
