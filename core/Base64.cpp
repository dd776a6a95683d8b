#include "core/Base64.h"

#include <array>
#include <cstdint>

namespace tavmesh {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';

// ASCII code -> 6-bit value; characters outside the alphabet map to 0.
constexpr std::array<std::uint8_t, 128> makeDecodeMap() {
    std::array<std::uint8_t, 128> map{};
    for (std::uint8_t i = 0; i < 64; ++i) {
        map[static_cast<unsigned char>(kAlphabet[i])] = i;
    }
    return map;
}

constexpr std::array<std::uint8_t, 128> kDecodeMap = makeDecodeMap();

template <typename Char> inline unsigned code(Char c) {
    if constexpr (sizeof(Char) == 1) {
        return static_cast<unsigned char>(c);
    } else {
        return static_cast<unsigned>(c);
    }
}

template <typename Char> inline std::uint8_t sextet(Char c) {
    const unsigned u = code(c);
    return u < 128 ? kDecodeMap[u] : 0;
}

template <typename Char> inline bool isLineBreak(Char c) {
    return c == Char('\r') || c == Char('\n');
}

template <typename Char> QByteArray decodeChars(const Char* in, qsizetype length) {
    while (length > 0 && in[length - 1] == Char(kPad)) {
        --length;
    }
    QByteArray out(length / 4 * 3 + 3, Qt::Uninitialized);
    auto* o = reinterpret_cast<std::uint8_t*>(out.data());
    qsizetype written = 0;
    qsizetype i = 0;

    // Fast path: four alphabet characters in a row, with no line break among them.
    auto fullGroup = [&](qsizetype at) {
        for (int k = 0; k < 4; ++k) {
            if (isLineBreak(in[at + k])) {
                return false;
            }
        }
        return true;
    };

    while (true) {
        if (i + 4 <= length && fullGroup(i)) {
            const std::uint32_t v =
                (std::uint32_t(sextet(in[i])) << 18) | (std::uint32_t(sextet(in[i + 1])) << 12) |
                (std::uint32_t(sextet(in[i + 2])) << 6) | std::uint32_t(sextet(in[i + 3]));
            const bool third = in[i + 2] != Char(kPad);
            const bool fourth = in[i + 3] != Char(kPad);
            i += 4;
            o[written++] = std::uint8_t(v >> 16);
            if (third) {
                o[written++] = std::uint8_t(v >> 8);
            }
            if (fourth) {
                o[written++] = std::uint8_t(v);
            }
            continue;
        }
        // Slow path: skip line breaks before each character; characters missing at the end count as "=".
        Char group[4];
        int present = 0;
        for (int k = 0; k < 4; ++k) {
            while (i < length && isLineBreak(in[i])) {
                ++i;
            }
            if (i < length) {
                group[k] = in[i++];
                ++present;
            } else {
                group[k] = Char(kPad);
            }
        }
        if (present == 0) {
            break;
        }
        // A lone final character holds too few bits for a byte.
        if (present == 1) {
            break;
        }
        const std::uint32_t v = (std::uint32_t(sextet(group[0])) << 18) |
                                (std::uint32_t(sextet(group[1])) << 12) |
                                (std::uint32_t(sextet(group[2])) << 6) | std::uint32_t(sextet(group[3]));
        o[written++] = std::uint8_t(v >> 16);
        if (group[2] != Char(kPad)) {
            o[written++] = std::uint8_t(v >> 8);
        }
        if (group[3] != Char(kPad)) {
            o[written++] = std::uint8_t(v);
        }
        if (present < 4) {
            break;
        }
    }
    out.truncate(written);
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
    for (; i + 3 <= length; i += 3) {
        const std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
        *o++ = char16_t(kAlphabet[(v >> 18) & 0x3F]);
        *o++ = char16_t(kAlphabet[(v >> 12) & 0x3F]);
        *o++ = char16_t(kAlphabet[(v >> 6) & 0x3F]);
        *o++ = char16_t(kAlphabet[v & 0x3F]);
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
    for (qsizetype i = 0; i < length; ++i) {
        if (chars[i] >= 0x80) {
            return std::nullopt;
        }
    }
    return decodeChars(chars, length);
}

std::optional<QByteArray> Base64::decode(const char* chars, qsizetype length) {
    if (chars == nullptr || length < 0) {
        return std::nullopt;
    }
    return decodeChars(chars, length);
}

} // namespace tavmesh
