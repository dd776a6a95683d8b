#pragma once

#include <QtGlobal>
#include <cstdint>
#include <cstring>

namespace tavmesh::platform {

// Finding the first byte of a set in a text, for the writers and readers of XML layouts: long runs
// of bytes outside the set (Base64 values) are passed over many bytes a step. A set is a predicate
// `stop` that takes a byte or 16 of them at once (then answering a lane of all ones for each that
// stops); a set that nibble tables can hold is also passed as those tables, for 16 bytes a step with
// byte shuffles where the processor has them.
class ByteScan {
public:
    ByteScan() = delete;

    using ByteLanes = std::uint8_t __attribute__((vector_size(16)));
    static constexpr qsizetype kByteLaneCount = sizeof(ByteLanes);

    // The position of the first byte from `from` on for which `stop` holds; n when there is none.
    // Long runs without a stop are checked 64 bytes at a time, with a single branch.
    template <typename Stop> static qsizetype findByte(const char* bytes, qsizetype from, qsizetype n, Stop stop) {
        qsizetype i = from;
        for (; i + 4 * kByteLaneCount <= n; i += 4 * kByteLaneCount) {
            ByteLanes v[4];
            std::memcpy(v, bytes + i, sizeof v);
            if (anyLane(stop(v[0]) | stop(v[1]) | stop(v[2]) | stop(v[3]))) {
                break;
            }
        }
        for (; i + kByteLaneCount <= n; i += kByteLaneCount) {
            ByteLanes v;
            std::memcpy(&v, bytes + i, sizeof v);
            if (anyLane(stop(v))) {
                break;
            }
        }
        while (i < n && !stop(std::uint8_t(bytes[i]))) {
            ++i;
        }
        return i;
    }

    // A set of bytes as two tables of 16: byte c is in it when low[c & 15] & high[c >> 4] is not 0.
    // Each bit stands for one pattern of low nibbles that some rows of high nibbles share; a set
    // needing more than eight patterns cannot be written so (exact is false).
    struct NibbleSets {
        std::uint8_t low[16] = {};
        std::uint8_t high[16] = {};
        bool exact = true;
    };

    template <typename Stop> static constexpr NibbleSets nibbleSetsOf(Stop stop) {
        NibbleSets sets;
        std::uint16_t patterns[8] = {};
        int count = 0;
        for (int h = 0; h < 16; ++h) {
            std::uint16_t row = 0;
            for (int l = 0; l < 16; ++l) {
                if (stop(std::uint8_t(h * 16 + l))) {
                    row = std::uint16_t(row | (1 << l));
                }
            }
            if (row == 0) {
                continue;
            }
            int k = 0;
            while (k < count && patterns[k] != row) {
                ++k;
            }
            if (k == count) {
                if (count == 8) {
                    sets.exact = false;
                    return sets;
                }
                patterns[count++] = row;
            }
            sets.high[h] = std::uint8_t(sets.high[h] | (1 << k));
            for (int l = 0; l < 16; ++l) {
                if ((row >> l) & 1) {
                    sets.low[l] = std::uint8_t(sets.low[l] | (1 << k));
                }
            }
        }
        return sets;
    }

    // findByte for a stop that the nibble tables hold: the same answer, 16 bytes a step where it can.
    template <typename Stop>
    static qsizetype findInSet(const char* bytes, qsizetype from, qsizetype n, Stop stop, const NibbleSets& sets) {
        return findByte(bytes, skipOutside(bytes, from, n, sets), n, stop);
    }

    // Whether the processor has AVX2, for paths of 16 bytes a step: SSSE3 operations compiled
    // VEX-encoded, since legacy SSE code between the C library's AVX code pays a state-transition
    // penalty at every step. False off x86-64.
    static bool hasWideSteps();

private:
    // True when some lane of a comparison's answer is set.
    template <typename Lanes> static bool anyLane(Lanes found) {
        std::uint64_t halves[2];
        static_assert(sizeof found == sizeof halves);
        std::memcpy(halves, &found, sizeof halves);
        return (halves[0] | halves[1]) != 0;
    }

    // Where the processor has the byte shuffles, skips whole steps of 64, then of 16, bytes none of
    // which is in the set; answers where it stopped, at or before the first byte of the set.
    static qsizetype skipOutside(const char* bytes, qsizetype from, qsizetype n, const NibbleSets& sets);
};

} // namespace tavmesh::platform
