/*
 * Cuts a byte stream into frames, each a big-endian 32-bit length and that many bytes, and keeps
 * an unfinished frame for the next feed().
 */
#include "communication/FrameAssembler.h"

#include <QtEndian>

namespace tavmesh {

FrameAssembler::Result FrameAssembler::feed(const QByteArray& piece, const FrameHandler& onFrame) {
    if (failed_) {
        return Result::TooLong;
    }
    // Usually a piece holds whole frames: cut them out of it without copying it first.
    const bool direct = pendingBytes() == 0;
    if (direct) {
        pending_ = piece;
        offset_ = 0;
    } else {
        pending_.append(piece);
    }
    Result result = Result::Ok;
    while (pending_.size() - offset_ >= kLengthSize) {
        const quint32 length = qFromBigEndian<quint32>(pending_.constData() + offset_);
        if (length > maxFrameLength_) {
            // Stays set until reset(), since after a refused length the start of the next frame is
            // unknown.
            failed_ = true;
            result = Result::TooLong;
            break;
        }
        // With length 3 and two payload bytes present, 2 < 3 leaves the loop; the next piece
        // completes the frame.
        if (pending_.size() - offset_ - kLengthSize < qsizetype(length)) {
            break;
        }
        const QByteArray frame = pending_.mid(offset_ + kLengthSize, length);
        offset_ += kLengthSize + qsizetype(length);
        if (!onFrame(frame)) {
            result = Result::Stopped;
            break;
        }
    }
    // A stop by the handler also discards the bytes after that frame, but later pieces are still
    // accepted.
    if (result != Result::Ok) {
        pending_.clear();
        offset_ = 0;
        return result;
    }
    // Keep only the start of the next frame.
    pending_ = pending_.mid(offset_);
    offset_ = 0;
    return result;
}

void FrameAssembler::reset() {
    pending_.clear();
    offset_ = 0;
    failed_ = false;
}

} // namespace tavmesh
