#pragma once

#include "communication/LengthFraming.h"
#include "core/NetworkMessageXml.h"

#include <QByteArray>
#include <QList>
#include <memory>
#include <optional>

namespace tavmesh {

// Cuts the reply of one long poll into messages as its pieces arrive: each frame is a 4-byte
// big-endian length and that many bytes of a message in the XML form. Frames are cut from the front
// of one buffer as soon as they are whole; a frame that does not parse is dropped and counted. An exception
// frame ends the reading of the reply: nothing behind it is delivered, and every later piece finds
// it again. One reader per poll connection; not locked.
class ProxyPollReader {
public:
    static constexpr qsizetype kLengthSize = LengthFraming::kLengthSize;
    // The longest frame accepted (500000 is, 500001 is not).
    static constexpr quint32 kMaxFrameLength = LengthFraming::kMaxFrameLength;

    struct Outcome {
        // The messages completed by this piece, in order.
        QList<std::shared_ptr<NetworkMessageXml>> messages;
        // The code of the exception frame that ended the reading (an unreadable code reads as 0).
        std::optional<int> exceptionCode;
        // Its reason, the first parameter.
        QString exceptionReason;
        // A frame announced more than kMaxFrameLength.
        bool tooLong = false;
        // Frames of this piece skipped because they did not read as a message (empty ones aside).
        int unreadable = 0;
    };

    // A new reply: the buffer starts empty.
    void reset();
    Outcome feed(const QByteArray& piece);
    // The bytes held that are not cut into messages yet.
    qsizetype bufferedBytes() const { return buffer_.size() - offset_; }

private:
    QByteArray buffer_;
    qsizetype offset_ = 0;
    std::optional<int> exceptionCode_;
    QString exceptionReason_;
    bool tooLong_ = false;
};

} // namespace tavmesh
