/*
 * Cuts a byte stream into length-prefixed frames: bytes gather in pending_ until a frame is whole,
 * and an oversized length fails the reader for good.
 */
#include "server/http/BodyFrameReader.h"

#include <QtEndian>

namespace tavmesh::server {

QList<QByteArray> BodyFrameReader::feed(const QByteArray& bytes) {
    QList<QByteArray> frames;
    if (failed_) {
        return frames;
    }
    pending_.append(bytes);
    qsizetype offset = 0;
    while (pending_.size() - offset >= kLengthSize) {
        const quint32 length = qFromBigEndian<quint32>(pending_.constData() + offset);
        if (length > kMaxFrameLength) {
            failed_ = true;
            // Frames completed earlier in this call are still returned; from here failed() tells
            // the state, as atFrameBoundary() turns true.
            pending_.clear();
            return frames;
        }
        // With 6 bytes pending and a length of 10, 2 are there, so the head stays too.
        if (pending_.size() - offset - kLengthSize < qsizetype(length)) {
            break;
        }
        frames.append(pending_.mid(offset + kLengthSize, length));
        offset += kLengthSize + length;
    }
    pending_.remove(0, offset);
    return frames;
}

QByteArray BodyFrameReader::frame(const QByteArray& payload) {
    QByteArray bytes(kLengthSize, '\0');
    qToBigEndian<quint32>(quint32(payload.size()), bytes.data());
    return bytes + payload;
}

} // namespace tavmesh::server
