#pragma once

#include <QByteArray>
#include <cstdint>

namespace sondrel {

// One RTP packet of voice: a 12-byte header (version 2, marker set, payload type 8, A-law) and
// 160 A-law bytes. A received header is not looked at: only the payload is kept.
class RtpPacket {
public:
    static constexpr int kHeaderBytes = 12;
    static constexpr std::uint8_t kVersionByte = 0x80;
    static constexpr std::uint8_t kMarkerAndPayloadType = 0x88;

    // A packet to send.
    RtpPacket(const QByteArray& pcmaData, std::uint32_t sequence, std::uint32_t ssrc, std::uint32_t timestamp);
    // A received packet; shorter than a header it carries no audio.
    explicit RtpPacket(const QByteArray& rtpData);

    const QByteArray& audioData() const { return audioData_; }
    void setAudioData(const QByteArray& data) { audioData_ = data; }
    const QByteArray& rtpPacketData() const { return rtpPacketData_; }
    void setRtpPacketData(const QByteArray& data) { rtpPacketData_ = data; }

private:
    QByteArray audioData_;
    QByteArray rtpPacketData_;
};

} // namespace sondrel
