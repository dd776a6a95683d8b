#include "platform/audio/ALaw.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tavmesh::platform::audio {
namespace {

TEST(ALawTest, KnownCodesOfTheStandard) {
    struct Case {
        std::int16_t sample;
        std::uint8_t code;
        std::int16_t decoded;
    };
    const Case cases[] = {
        {0, 0xd5, 8},          {-1, 0x55, -8},         {8, 0xd5, 8},
        {32767, 0xaa, 32256},  {-32768, 0x2a, -32256}, {1000, 0xfa, 1008},
        {-1000, 0x7a, -1008},  {4096, 0x85, 4224},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ALaw::encode(c.sample), c.code) << c.sample;
        EXPECT_EQ(ALaw::decode(c.code), c.decoded) << int(c.code);
    }
}

TEST(ALawTest, EveryCodeSurvivesARoundTripAndTheErrorStaysInsideItsStep) {
    for (int code = 0; code < 256; ++code) {
        EXPECT_EQ(ALaw::encode(ALaw::decode(std::uint8_t(code))), code);
    }
    for (int s = -32768; s <= 32767; s += 7) {
        const int back = ALaw::decode(ALaw::encode(std::int16_t(s)));
        // 13-bit quantisation with 4 mantissa bits: the error is at most half a step (1/32 of the
        // value above the linear segments, 8 below them).
        EXPECT_LE(std::abs(back - s), std::max(16, std::abs(s) / 32 + 16)) << s;
    }
}

} // namespace
} // namespace tavmesh::platform::audio
