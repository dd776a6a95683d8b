/*
 * Checks how a voice packet is laid out when built from its parts and how its audio is read back
 * from raw bytes, also when these are too short.
 */
#include "app/model/RtpPacket.h"

#include <gtest/gtest.h>

namespace sondrel {
namespace {

TEST(RtpPacketTest, BuildsTheHeaderBigEndianBeforeThePayload) {
    const QByteArray payload(160, char(0xd5));
    const RtpPacket packet(payload, 0x1ffff, 0xdeadbeef, 0x01020304); // the sequence is cut to 16 bits
    const QByteArray d = packet.rtpPacketData();
    ASSERT_EQ(d.size(), 172);
    // The constructor takes 0xdeadbeef before 0x01020304, but the header has them the other way
    // round, after the sequence ffff.
    EXPECT_EQ(d.left(12), QByteArray::fromHex("8088ffff01020304deadbeef"));
    EXPECT_EQ(d.mid(12), payload);
    EXPECT_EQ(packet.audioData(), payload);
}

TEST(RtpPacketTest, AReceivedPacketGivesEverythingAfterItsHeader) {
    struct Case {
        QByteArray data;
        QByteArray audio;
    };
    const Case cases[] = {
        {QByteArray::fromHex("8088000100000000000000aabbcc"), QByteArray::fromHex("bbcc")},
        {QByteArray::fromHex("ffffffffffffffffffffffff01"), QByteArray::fromHex("01")}, // header not looked at
        {QByteArray::fromHex("808800010000000000000000"), QByteArray()},
        {QByteArray::fromHex("8088"), QByteArray()},
    };
    for (const Case& c : cases) {
        const RtpPacket packet(c.data);
        // Twelve bytes or fewer leave no audio, and the raw data is still returned unchanged.
        EXPECT_EQ(packet.audioData(), c.audio) << c.data.toHex().toStdString();
        EXPECT_EQ(packet.rtpPacketData(), c.data);
    }
}

} // namespace
} // namespace sondrel
