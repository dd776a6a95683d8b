#pragma once

#include "communication/LengthFraming.h"

#include <QByteArray>
#include <QtGlobal>
#include <functional>

namespace tavmesh {

// Cuts length-prefixed frames (a 4-byte unsigned big-endian length, then that many bytes) out of the
// pieces a connection delivers, however the pieces fall: the bytes of a frame cut across pieces are
// kept for the next piece, so every frame comes out whole. Not shared between threads.
class FrameAssembler {
public:
    static constexpr qsizetype kLengthSize = LengthFraming::kLengthSize;
    static constexpr quint32 kMaxFrameLength = LengthFraming::kMaxFrameLength;

    enum class Result {
        Ok,      // every complete frame went out; a partial one is kept
        Stopped, // the frame handler asked to stop: the rest of the piece is dropped
        TooLong, // a frame announced more than the limit: nothing more comes out until reset()
    };

    // Called once per complete frame, in stream order, with the frame's bytes (without the length);
    // false stops the cutting.
    using FrameHandler = std::function<bool(const QByteArray& frame)>;

    explicit FrameAssembler(quint32 maxFrameLength = kMaxFrameLength) : maxFrameLength_(maxFrameLength) {}

    Result feed(const QByteArray& piece, const FrameHandler& onFrame);
    // Forgets kept bytes and a failure: the next piece starts a new stream.
    void reset();
    // Bytes kept of a frame not yet complete.
    qsizetype pendingBytes() const { return pending_.size() - offset_; }
    bool failed() const { return failed_; }

private:
    const quint32 maxFrameLength_;
    QByteArray pending_;
    qsizetype offset_ = 0;
    bool failed_ = false;
};

} // namespace tavmesh
