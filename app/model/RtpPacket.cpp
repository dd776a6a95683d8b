/*
 * Joins a fixed RTP header and A-law samples into one byte array for sending, and cuts the payload
 * back out of a received one.
 */
#include "app/model/RtpPacket.h"

#include <QtEndian>

namespace sondrel {

RtpPacket::RtpPacket(const QByteArray& pcmaData, std::uint32_t sequence, std::uint32_t ssrc, std::uint32_t timestamp)
    : audioData_(pcmaData) {
    char header[kHeaderBytes];
    header[0] = char(kVersionByte);
    header[1] = char(kMarkerAndPayloadType);
    // Only the low 16 bits go out, so sequence 65537 is written as 1.
    qToBigEndian(quint16(sequence & 0xffffu), header + 2);
    qToBigEndian(quint32(timestamp), header + 4);
    qToBigEndian(quint32(ssrc), header + 8);
    rtpPacketData_.reserve(kHeaderBytes + pcmaData.size());
    rtpPacketData_.append(header, kHeaderBytes);
    rtpPacketData_.append(pcmaData);
}

RtpPacket::RtpPacket(const QByteArray& rtpData) : rtpPacketData_(rtpData) {
    if (rtpData.size() > kHeaderBytes) {
        audioData_ = rtpData.mid(kHeaderBytes);
    }
}

} // namespace sondrel
