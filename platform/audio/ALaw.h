#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tavmesh::platform::audio {

namespace detail {

// The 13-bit linear value of a code: the segment picks the step, the four mantissa bits the
// position inside it; every other bit of the code is inverted on the line.
constexpr std::int16_t alawDecodeOne(std::uint8_t code) {
    const int a = code ^ 0x55;
    int magnitude = (a & 0x0f) << 4;
    const int segment = (a & 0x70) >> 4;
    if (segment == 0) {
        magnitude += 8;
    } else {
        magnitude = (magnitude + 0x108) << (segment - 1);
    }
    return std::int16_t((a & 0x80) ? magnitude : -magnitude);
}

// index: the 16-bit sample shifted right by three, as an unsigned 13-bit value.
constexpr std::uint8_t alawEncodeOne(int index) {
    int value = index >= 4096 ? index - 8192 : index; // back to signed 13 bits
    int mask = 0xd5;
    if (value < 0) {
        mask = 0x55;
        value = -value - 1;
    }
    constexpr int kSegmentEnd[8] = {0x1f, 0x3f, 0x7f, 0xff, 0x1ff, 0x3ff, 0x7ff, 0xfff};
    int segment = 0;
    while (segment < 8 && value > kSegmentEnd[segment]) {
        ++segment;
    }
    if (segment >= 8) {
        return std::uint8_t(0x7f ^ mask);
    }
    int code = segment << 4;
    code |= segment < 2 ? (value >> 1) & 0x0f : (value >> segment) & 0x0f;
    return std::uint8_t(code ^ mask);
}

constexpr std::array<std::int16_t, 256> makeALawDecode() {
    std::array<std::int16_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        table[std::size_t(i)] = alawDecodeOne(std::uint8_t(i));
    }
    return table;
}
constexpr std::array<std::uint8_t, 8192> makeALawEncode() {
    std::array<std::uint8_t, 8192> table{};
    for (int i = 0; i < 8192; ++i) {
        table[std::size_t(i)] = alawEncodeOne(i);
    }
    return table;
}

} // namespace detail

// G.711 A-law companding between 16-bit linear samples and 8-bit codes. Both directions are table
// look-ups, built at compile time, so the audio callbacks convert without branching or allocating.
class ALaw {
public:
    static constexpr int kSampleRate = 8000;

    static std::uint8_t encode(std::int16_t sample) { return kEncode[std::uint16_t(sample) >> 3]; }
    static std::int16_t decode(std::uint8_t code) { return kDecode[code]; }

    static void encode(const std::int16_t* in, std::uint8_t* out, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            out[i] = encode(in[i]);
        }
    }
    static void decode(const std::uint8_t* in, std::int16_t* out, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            out[i] = decode(in[i]);
        }
    }

private:
    static constexpr std::array<std::int16_t, 256> kDecode = detail::makeALawDecode();
    static constexpr std::array<std::uint8_t, 8192> kEncode = detail::makeALawEncode();
};

} // namespace tavmesh::platform::audio
