// The bytes of the voice benchmark: the streaming proxy's requests in the client's binary form, the
// voice packet in the message the streaming upload sends, and the reading of a download's chunked,
// length-framed body. Shared by the load and by the minimal relay it is measured beside.
#pragma once

#include "core/NetworkMessageBin.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QtEndian>
#include <chrono>
#include <cstdint>
#include <functional>

namespace tavmesh::bench::voice {

using Clock = std::chrono::steady_clock;

constexpr const char* kPath = "/proxySt";
constexpr int kRtpHeaderSize = 12;
constexpr int kPayloadSize = 160;
constexpr int kPacketSize = kRtpHeaderSize + kPayloadSize;

inline QString senderAddress(int room) {
    return QStringLiteral("tavurl://bench%1:talker@bench.example/sondrel/room%1/localSender/").arg(room);
}
inline QString receiverAddress(int room, int member) {
    return QStringLiteral("tavurl://bench%1-%2:member%2@bench.example/sondrel/room%1/localReceiver/")
        .arg(room)
        .arg(member);
}

inline QByteArray request(const QString& id, const QString& operation, const QString& senderId,
                          const QList<QPair<QString, QString>>& params) {
    NetworkMessageBin message;
    message.setMsgID(id);
    message.setMsgType(QString::fromLatin1(kMsgTypeRequest));
    message.setMsgOperation(operation);
    message.setSenderId(senderId);
    for (const auto& [key, value] : params) {
        message.addPayload(value, key);
    }
    return message.encode();
}

// A POST of a whole body, kept alive.
inline QByteArray post(const QByteArray& body) {
    return QByteArray("POST ") + kPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// The head of an upload, as the client's streamed POST starts it; its body follows in chunks.
inline QByteArray uploadHead() {
    return QByteArray("POST ") + kPath +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\nTransfer-Encoding: chunked\r\n\r\n";
}

inline QByteArray chunk(const QByteArray& data) {
    return QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n";
}

inline QByteArray framed(const QByteArray& message) {
    QByteArray bytes(4, '\0');
    qToBigEndian<quint32>(quint32(message.size()), bytes.data());
    return bytes + message;
}

// One 20 ms packet: an RTP header (PCMA) and 160 bytes of A-law whose first bytes carry the time it
// was sent and its room and number, so the receiving side can tell its delay.
inline QByteArray voicePacket(int room, quint32 sequence, Clock::time_point sent) {
    QByteArray packet(kPacketSize, char(0xD5));
    packet[0] = char(0x80);
    packet[1] = char(0x88);
    qToBigEndian<quint16>(quint16(sequence), packet.data() + 2);
    qToBigEndian<quint32>(sequence * kPayloadSize, packet.data() + 4);
    qToBigEndian<quint32>(quint32(0x5EED0000u + quint32(room)), packet.data() + 8);
    qToBigEndian<qint64>(sent.time_since_epoch().count(), packet.data() + kRtpHeaderSize);
    qToBigEndian<qint32>(room, packet.data() + kRtpHeaderSize + 8);
    qToBigEndian<quint32>(sequence, packet.data() + kRtpHeaderSize + 12);
    return packet;
}

// The "SendData" message a streaming sender makes of the packet, length-framed as the upload carries it.
inline QByteArray voiceFrame(int room, quint32 sequence, Clock::time_point sent) {
    NetworkMessageBin message;
    message.setMsgID(QString::number(sequence + 1));
    message.setMsgType(QString::fromLatin1(kMsgTypeRequest));
    message.setMsgOperation(QStringLiteral("SendData"));
    message.setSenderId(senderAddress(room));
    message.addPayloadRaw(voicePacket(room, sequence, sent), QStringLiteral("contentMsgStr"));
    return framed(message.encode());
}

// The send time carried by a relayed message, read from the last field (the packet); false for a
// message that is not a voice packet of this benchmark.
inline bool sentTimeOf(const char* message, qsizetype size, Clock::time_point* sent) {
    if (size < kPacketSize) {
        return false;
    }
    const char* packet = message + size - kPacketSize;
    if (quint8(packet[0]) != 0x80 || quint8(packet[1]) != 0x88) {
        return false;
    }
    *sent = Clock::time_point(Clock::duration(qFromBigEndian<qint64>(packet + kRtpHeaderSize)));
    return true;
}

// Reads a chunked HTTP body as it arrives and cuts the length-framed messages out of it.
class ChunkedFrameReader {
public:
    // Each whole message goes to onMessage; false once the body is broken or has ended.
    bool feed(const char* data, qsizetype size, const std::function<void(const char*, qsizetype)>& onMessage) {
        for (qsizetype at = 0; at < size;) {
            switch (state_) {
            case State::Size: {
                const char c = data[at++];
                if (c == '\n') {
                    bool ok = false;
                    remaining_ = line_.trimmed().split(';').first().toLongLong(&ok, 16);
                    line_.clear();
                    if (!ok) {
                        return false;
                    }
                    state_ = remaining_ == 0 ? State::Ended : State::Data;
                } else {
                    line_.append(c);
                }
                break;
            }
            case State::Data: {
                const qsizetype take = qMin(remaining_, size - at);
                frames_.append(data + at, take);
                at += take;
                remaining_ -= take;
                if (remaining_ == 0) {
                    state_ = State::DataEnd;
                }
                break;
            }
            case State::DataEnd:
                if (data[at++] == '\n') {
                    state_ = State::Size;
                }
                break;
            case State::Ended:
                return false;
            }
        }
        qsizetype offset = 0;
        while (frames_.size() - offset >= 4) {
            const qsizetype length = qFromBigEndian<quint32>(frames_.constData() + offset);
            if (frames_.size() - offset - 4 < length) {
                break;
            }
            onMessage(frames_.constData() + offset + 4, length);
            offset += 4 + length;
        }
        frames_.remove(0, offset);
        return state_ != State::Ended;
    }

private:
    enum class State { Size, Data, DataEnd, Ended };
    State state_ = State::Size;
    QByteArray line_;
    qsizetype remaining_ = 0;
    QByteArray frames_;
};

} // namespace tavmesh::bench::voice
