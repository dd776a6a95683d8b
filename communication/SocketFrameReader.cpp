/*
 * Cuts a byte stream into messages with a two-step state: either a length field is due, or a body
 * of known length is.
 */
#include "communication/SocketFrameReader.h"

#include "communication/LengthFraming.h"

namespace tavmesh {

qsizetype SocketFrameReader::expected() const {
    return bodyLength_ > 0 ? bodyLength_ : LengthFraming::kLengthSize;
}

SocketFrameReader::Outcome SocketFrameReader::take(const QByteArray& bytes) {
    message_.reset();
    body_.clear();
    if (bytes.size() != expected()) {
        return Outcome::Close;
    }
    if (bodyLength_ == 0) {
        const quint32 length = LengthFraming::lengthOf(bytes).value_or(0);
        // An empty body is no message.
        if (length == 0 || length > LengthFraming::kMaxFrameLength) {
            return Outcome::Close;
        }
        bodyLength_ = qsizetype(length);
        return Outcome::NeedMore;
    }
    // Back to the header state before parsing: after a body of 120 bytes, expected() is 4 again
    // for the next frame.
    bodyLength_ = 0;
    message_ = NetworkMessageXml::create(bytes);
    if (!message_) {
        return Outcome::Close;
    }
    body_ = bytes;
    return Outcome::Message;
}

} // namespace tavmesh
