#include "core/Base64.h"

#include <QtEndian>
#include <array>
#include <cstdint>
#include <cstring>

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

// Two output characters for each 12-bit value, so a group of three bytes takes two look-ups.
std::array<std::uint32_t, 4096> makePairMap() {
    std::array<std::uint32_t, 4096> map{};
    for (std::uint32_t v = 0; v < 4096; ++v) {
        char16_t pair[2] = {char16_t(kAlphabet[v >> 6]), char16_t(kAlphabet[v & 0x3F])};
        std::memcpy(&map[v], pair, sizeof pair);
    }
    return map;
}

const std::array<std::uint32_t, 4096>& pairMap() {
    static const std::array<std::uint32_t, 4096> map = makePairMap();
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

// Text input is UTF-16 and must be ASCII throughout; byte input may hold any byte.
template <typename Char> inline bool outsideAscii(Char c) {
    if constexpr (sizeof(Char) == 1) {
        return false;
    } else {
        return c >= 0x80;
    }
}

// For units wider than a byte, only called once the unit is known to be ASCII.
template <typename Char> inline std::uint8_t lookup(Char c) {
    return kDecodeMap[static_cast<unsigned>(c) & 0xFF];
}

// Nothing when text input holds a non-ASCII unit.
template <typename Char> std::optional<QByteArray> decodeChars(const Char* in, qsizetype length) {
    while (length > 0 && in[length - 1] == Char(kPad)) {
        --length;
    }
    QByteArray out(length / 4 * 3 + 3, Qt::Uninitialized);
    auto* o = reinterpret_cast<std::uint8_t*>(out.data());
    qsizetype i = 0;
    const auto& pairs = decodePairMap();

    while (true) {
        // Fast path: four alphabet characters in a row.
        while (i + 4 <= length) {
            std::uint32_t v;
            if constexpr (sizeof(Char) == 1) {
                const std::uint8_t a = lookup(in[i]);
                const std::uint8_t b = lookup(in[i + 1]);
                const std::uint8_t c = lookup(in[i + 2]);
                const std::uint8_t d = lookup(in[i + 3]);
                if ((a | b | c | d) & (kPadFlag | kBreakFlag)) {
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
                if (outsideAscii(in[i])) {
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

} // namespace

QString Base64::encode(const QByteArray& bytes) {
    return encode(bytes.constData(), bytes.size());
}

QString Base64::encode(const char* bytes, qsizetype length) {
    if (bytes == nullptr || length <= 0) {
        return QStringLiteral("");
    }
    QString out((length + 2) / 3 * 4, Qt::Uninitialized);
    char16_t* o = reinterpret_cast<char16_t*>(out.data());
    const auto* in = reinterpret_cast<const std::uint8_t*>(bytes);
    qsizetype i = 0;
    const auto& pairs = pairMap();
    // Two groups of three bytes read as the top of one eight-byte word, while two more bytes are
    // there; the last groups one by one.
    for (; i + 8 <= length; i += 6) {
        const std::uint64_t v = qFromBigEndian<std::uint64_t>(in + i) >> 16;
        const std::uint32_t octet[4] = {pairs[(v >> 36) & 0xFFF], pairs[(v >> 24) & 0xFFF],
                                        pairs[(v >> 12) & 0xFFF], pairs[v & 0xFFF]};
        std::memcpy(o, octet, sizeof octet);
        o += 8;
    }
    for (; i + 3 <= length; i += 3) {
        const std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
        const std::uint32_t quad[2] = {pairs[v >> 12], pairs[v & 0xFFF]};
        std::memcpy(o, quad, sizeof quad);
        o += 4;
    }
    const qsizetype rest = length - i;
    if (rest > 0) {
        std::uint32_t v = std::uint32_t(in[i]) << 16;
        if (rest == 2) {
            v |= std::uint32_t(in[i + 1]) << 8;
        }
        *o++ = char16_t(kAlphabet[(v >> 18) & 0x3F]);
        *o++ = char16_t(kAlphabet[(v >> 12) & 0x3F]);
        *o++ = rest == 2 ? char16_t(kAlphabet[(v >> 6) & 0x3F]) : char16_t(kPad);
        *o++ = char16_t(kPad);
    }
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

} // namespace tavmesh
