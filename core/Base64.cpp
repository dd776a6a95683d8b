#include "core/Base64.h"

#include "platform/xml/ByteScan.h"

#include <QtEndian>
#include <array>
#include <type_traits>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tavmesh {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';

// Byte -> 6-bit value in the low bits, with flags for the padding and the line breaks. Every other
// byte, those of 128 and above included, counts as 0.
constexpr std::uint8_t kPadFlag = 0x40;
constexpr std::uint8_t kBreakFlag = 0x80;
constexpr std::uint8_t kValueMask = 0x3F;

constexpr std::array<std::uint8_t, 256> makeDecodeMap() {
    std::array<std::uint8_t, 256> map{};
    for (std::uint8_t i = 0; i < 64; ++i) {
        map[static_cast<unsigned char>(kAlphabet[i])] = i;
    }
    map[static_cast<unsigned char>(kPad)] = kPadFlag;
    map['\r'] = kBreakFlag;
    map['\n'] = kBreakFlag;
    return map;
}

constexpr std::array<std::uint8_t, 256> kDecodeMap = makeDecodeMap();

// Two output characters for each 12-bit value, so a group of three bytes takes two look-ups; the
// pair as UTF-16 units or as bytes, by the width of the output.
template <typename Char> using PairWord = std::conditional_t<sizeof(Char) == 1, std::uint16_t, std::uint32_t>;

template <typename Char> std::array<PairWord<Char>, 4096> makePairMap() {
    std::array<PairWord<Char>, 4096> map{};
    for (std::uint32_t v = 0; v < 4096; ++v) {
        const Char pair[2] = {Char(kAlphabet[v >> 6]), Char(kAlphabet[v & 0x3F])};
        std::memcpy(&map[v], pair, sizeof pair);
    }
    return map;
}

template <typename Char> const std::array<PairWord<Char>, 4096>& pairMap() {
    static const std::array<PairWord<Char>, 4096> map = makePairMap<Char>();
    return map;
}

// Two ASCII characters (7 bits each, the first in the low bits) -> their 12 bits, or kPairFlag when
// either is padding or a line break; so a group of four UTF-16 units takes two look-ups.
constexpr std::uint16_t kPairFlag = 0x8000;

std::array<std::uint16_t, 1 << 14> makeDecodePairMap() {
    std::array<std::uint16_t, 1 << 14> map{};
    for (std::uint32_t v = 0; v < map.size(); ++v) {
        const std::uint8_t first = kDecodeMap[v & 0x7F];
        const std::uint8_t second = kDecodeMap[v >> 7];
        map[v] =
            ((first | second) & (kPadFlag | kBreakFlag)) ? kPairFlag : std::uint16_t((first << 6) | second);
    }
    return map;
}

const std::array<std::uint16_t, 1 << 14>& decodePairMap() {
    static const std::array<std::uint16_t, 1 << 14> map = makeDecodePairMap();
    return map;
}

// Text input (UTF-16 units, or bytes read as a text) must be ASCII throughout; other byte input may
// hold any byte.
template <typename Char, bool kText> inline bool outsideAscii(Char c) {
    if constexpr (sizeof(Char) == 1) {
        return kText && (static_cast<unsigned char>(c) & 0x80) != 0;
    } else {
        return c >= 0x80;
    }
}

// For units wider than a byte, only called once the unit is known to be ASCII.
template <typename Char> inline std::uint8_t lookup(Char c) {
    return kDecodeMap[static_cast<unsigned>(c) & 0xFF];
}

#if defined(__x86_64__)
// Paths of 16 bytes a step (12 bytes to 16 characters and back), taken when the processor has AVX2
// (ByteScan::hasWideSteps: legacy SSE code made them slower than the plain loop inside a transfer).
using platform::ByteScan;

// Encodes whole steps while 16 bytes can be read; answers the bytes consumed, a multiple of 12, with
// 4 characters written for each 3 of them.
template <typename Char>
__attribute__((target("avx2"))) qsizetype encodeWide(const std::uint8_t* in, qsizetype length, Char* o) {
    // Each group of three bytes spread over four, then each 6-bit index cut out by two multiplies.
    const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    // The offset from an index to its character, chosen by the index's range.
    const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                          '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    qsizetype i = 0;
    for (; i + 16 <= length; i += 12) {
        const __m128i bytes =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), spread);
        const __m128i high = _mm_mulhi_epu16(_mm_and_si128(bytes, _mm_set1_epi32(0x0fc0fc00)),
                                             _mm_set1_epi32(0x04000040));
        const __m128i low = _mm_mullo_epi16(_mm_and_si128(bytes, _mm_set1_epi32(0x003f03f0)),
                                            _mm_set1_epi32(0x01000010));
        const __m128i indices = _mm_or_si128(high, low);
        __m128i range = _mm_subs_epu8(indices, _mm_set1_epi8(51));
        range = _mm_or_si128(range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), indices), _mm_set1_epi8(13)));
        const __m128i text = _mm_add_epi8(_mm_shuffle_epi8(offsets, range), indices);
        if constexpr (sizeof(Char) == 1) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), text);
            o += 16;
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(text, _mm_setzero_si128()));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8), _mm_unpackhi_epi8(text, _mm_setzero_si128()));
            o += 16;
        }
    }
    return i;
}

// Decodes whole steps of 16 alphabet characters from `i` on; stops before the first step that holds
// anything else (padding, a line break, a byte outside the alphabet) and answers where it stopped.
// Each step stores 16 bytes of which 12 count, so the output needs 4 bytes of room beyond them.
__attribute__((target("avx2"))) qsizetype decodeWide(const char* in, qsizetype i, qsizetype length,
                                                       std::uint8_t*& o) {
    // A character is outside the alphabet when the bit sets of its low and high nibbles meet.
    const __m128i lowSets = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                          0x1B, 0x1B, 0x1B, 0x1A);
    const __m128i highSets = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                           0x10, 0x10, 0x10, 0x10);
    // What to add to a character for its value, by its high nibble ("/" one place lower).
    const __m128i shifts = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i slash = _mm_set1_epi8(0x2F);
    const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    for (; i + 16 <= length; i += 16) {
        const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i highNibbles = _mm_and_si128(_mm_srli_epi32(chars, 4), slash);
        const __m128i lowNibbles = _mm_and_si128(chars, slash);
        const __m128i sets =
            _mm_and_si128(_mm_shuffle_epi8(lowSets, lowNibbles), _mm_shuffle_epi8(highSets, highNibbles));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(sets, _mm_setzero_si128())) != 0xFFFF) {
            break;
        }
        const __m128i shift = _mm_shuffle_epi8(shifts, _mm_add_epi8(_mm_cmpeq_epi8(chars, slash), highNibbles));
        const __m128i values = _mm_add_epi8(chars, shift);
        const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
        const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(groups, order));
        o += 12;
    }
    return i;
}
#endif

// Nothing when text input holds a non-ASCII unit.
template <typename Char, bool kText = sizeof(Char) != 1>
std::optional<QByteArray> decodeChars(const Char* in, qsizetype length) {
    while (length > 0 && in[length - 1] == Char(kPad)) {
        --length;
    }
    // Room for the bytes, a last group cut short, and the wide stores of the 16-byte steps.
    QByteArray out(length / 4 * 3 + 16, Qt::Uninitialized);
    auto* o = reinterpret_cast<std::uint8_t*>(out.data());
    qsizetype i = 0;
    const auto& pairs = decodePairMap();

    while (true) {
#if defined(__x86_64__)
        if constexpr (sizeof(Char) == 1) {
            if (ByteScan::hasWideSteps()) {
                i = decodeWide(in, i, length, o);
            }
        }
#endif
        // Fast path: four alphabet characters in a row.
        while (i + 4 <= length) {
            std::uint32_t v;
            if constexpr (sizeof(Char) == 1) {
                const std::uint8_t a = lookup(in[i]);
                const std::uint8_t b = lookup(in[i + 1]);
                const std::uint8_t c = lookup(in[i + 2]);
                const std::uint8_t d = lookup(in[i + 3]);
                if ((a | b | c | d) & (kPadFlag | kBreakFlag) ||
                    (kText && ((in[i] | in[i + 1] | in[i + 2] | in[i + 3]) & 0x80))) {
                    break;
                }
                v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | d;
            } else {
                // Four UTF-16 units read as one word: one load, one test for units outside ASCII and
                // a look-up for each pair.
                std::uint64_t w;
                std::memcpy(&w, in + i, sizeof w);
                w = qFromLittleEndian(w);
                if (w & 0xFF80FF80FF80FF80ull) {
                    return std::nullopt;
                }
                const std::uint32_t first = pairs[(w & 0x7F) | ((w >> 9) & 0x3F80)];
                const std::uint32_t second = pairs[((w >> 32) & 0x7F) | ((w >> 41) & 0x3F80)];
                if ((first | second) & kPairFlag) {
                    break;
                }
                v = (first << 12) | second;
            }
            o[0] = std::uint8_t(v >> 16);
            o[1] = std::uint8_t(v >> 8);
            o[2] = std::uint8_t(v);
            o += 3;
            i += 4;
        }
        // Slow path for one group: skip line breaks before each character; characters missing at
        // the end count as "=". The loop ends only at the end of the input, so every unit is checked.
        std::uint8_t group[4];
        int present = 0;
        for (int k = 0; k < 4; ++k) {
            while (i < length && (in[i] == Char('\r') || in[i] == Char('\n'))) {
                ++i;
            }
            if (i < length) {
                if (outsideAscii<Char, kText>(in[i])) {
                    return std::nullopt;
                }
                group[k] = lookup(in[i++]);
                ++present;
            } else {
                group[k] = kPadFlag;
            }
        }
        // A lone final character holds too few bits for a byte.
        if (present <= 1) {
            break;
        }
        const std::uint32_t v =
            (std::uint32_t(group[0] & kValueMask) << 18) | (std::uint32_t(group[1] & kValueMask) << 12) |
            (std::uint32_t(group[2] & kValueMask) << 6) | std::uint32_t(group[3] & kValueMask);
        *o++ = std::uint8_t(v >> 16);
        if (!(group[2] & kPadFlag)) {
            *o++ = std::uint8_t(v >> 8);
        }
        if (!(group[3] & kPadFlag)) {
            *o++ = std::uint8_t(v);
        }
        if (present < 4) {
            break;
        }
    }
    out.truncate(o - reinterpret_cast<std::uint8_t*>(out.data()));
    return out;
}

// Writes the (length + 2) / 3 * 4 characters of the text for length > 0 bytes.
template <typename Char> void encodeInto(const std::uint8_t* in, qsizetype length, Char* o) {
    qsizetype i = 0;
#if defined(__x86_64__)
    if (ByteScan::hasWideSteps()) {
        i = encodeWide(in, length, o);
        o += i / 3 * 4;
    }
#endif
    const auto& pairs = pairMap<Char>();
    // Two groups of three bytes read as the top of one eight-byte word, while two more bytes are
    // there; the last groups one by one.
    for (; i + 8 <= length; i += 6) {
        const std::uint64_t v = qFromBigEndian<std::uint64_t>(in + i) >> 16;
        const PairWord<Char> octet[4] = {pairs[(v >> 36) & 0xFFF], pairs[(v >> 24) & 0xFFF],
                                         pairs[(v >> 12) & 0xFFF], pairs[v & 0xFFF]};
        std::memcpy(o, octet, sizeof octet);
        o += 8;
    }
    for (; i + 3 <= length; i += 3) {
        const std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
        const PairWord<Char> quad[2] = {pairs[v >> 12], pairs[v & 0xFFF]};
        std::memcpy(o, quad, sizeof quad);
        o += 4;
    }
    const qsizetype rest = length - i;
    if (rest > 0) {
        std::uint32_t v = std::uint32_t(in[i]) << 16;
        if (rest == 2) {
            v |= std::uint32_t(in[i + 1]) << 8;
        }
        *o++ = Char(kAlphabet[(v >> 18) & 0x3F]);
        *o++ = Char(kAlphabet[(v >> 12) & 0x3F]);
        *o++ = rest == 2 ? Char(kAlphabet[(v >> 6) & 0x3F]) : Char(kPad);
        *o++ = Char(kPad);
    }
}

} // namespace

QString Base64::encode(const QByteArray& bytes) {
    return encode(bytes.constData(), bytes.size());
}

QString Base64::encode(const char* bytes, qsizetype length) {
    if (bytes == nullptr || length <= 0) {
        return QStringLiteral("");
    }
    QString out((length + 2) / 3 * 4, Qt::Uninitialized);
    encodeInto(reinterpret_cast<const std::uint8_t*>(bytes), length, reinterpret_cast<char16_t*>(out.data()));
    return out;
}

QByteArray Base64::encodeAscii(const QByteArray& bytes) {
    return encodeAscii(bytes.constData(), bytes.size());
}

QByteArray Base64::encodeAscii(const char* bytes, qsizetype length) {
    if (bytes == nullptr || length <= 0) {
        return QByteArray("");
    }
    QByteArray out((length + 2) / 3 * 4, Qt::Uninitialized);
    encodeInto(reinterpret_cast<const std::uint8_t*>(bytes), length, out.data());
    return out;
}

std::optional<QByteArray> Base64::decode(const QString& text) {
    if (text.isNull()) {
        return std::nullopt;
    }
    const auto* chars = reinterpret_cast<const char16_t*>(text.constData());
    const qsizetype length = text.size();
    return decodeChars(chars, length);
}

std::optional<QByteArray> Base64::decode(const char* chars, qsizetype length) {
    if (chars == nullptr || length < 0) {
        return std::nullopt;
    }
    return decodeChars(chars, length);
}

std::optional<QByteArray> Base64::decodeText(QByteArrayView utf8) {
    if (utf8.isNull()) {
        return std::nullopt;
    }
    return decodeChars<char, true>(utf8.data(), utf8.size());
}

} // namespace tavmesh
