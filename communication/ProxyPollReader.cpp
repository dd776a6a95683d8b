#include "communication/ProxyPollReader.h"

#include <QtEndian>

namespace tavmesh {

void ProxyPollReader::reset() {
    buffer_.clear();
    offset_ = 0;
    exceptionCode_.reset();
    exceptionReason_.clear();
    tooLong_ = false;
}

ProxyPollReader::Outcome ProxyPollReader::feed(const QByteArray& piece) {
    Outcome outcome;
    // Once the reading has ended, what follows is never read: it need not be kept either.
    if (exceptionCode_ || tooLong_) {
        outcome.exceptionCode = exceptionCode_;
        outcome.exceptionReason = exceptionReason_;
        outcome.tooLong = tooLong_;
        return outcome;
    }
    // Nothing held: the piece is taken as it is, shared rather than copied.
    if (offset_ == buffer_.size()) {
        buffer_ = piece;
        offset_ = 0;
    } else {
        buffer_.append(piece);
    }
    // A length with nothing behind it waits, whatever it announces.
    while (buffer_.size() - offset_ > kLengthSize) {
        const quint32 length = qFromBigEndian<quint32>(buffer_.constData() + offset_);
        if (length > kMaxFrameLength) {
            tooLong_ = true;
            outcome.tooLong = true;
            break;
        }
        if (buffer_.size() - offset_ - kLengthSize < qsizetype(length)) {
            break;
        }
        const QByteArray frame = QByteArray::fromRawData(buffer_.constData() + offset_ + kLengthSize, length);
        std::shared_ptr<NetworkMessageXml> message = length > 0 ? NetworkMessageXml::create(frame) : nullptr;
        if (message && message->msgType() == QLatin1String(kMsgTypeException)) {
            bool readable = false;
            const int code = message->getPayloadWithIndex(1).value_or(QString()).toInt(&readable, 10);
            exceptionCode_ = readable ? code : 0;
            exceptionReason_ = message->getPayloadWithIndex(0).value_or(QString());
            outcome.exceptionCode = exceptionCode_;
            outcome.exceptionReason = exceptionReason_;
            break;
        }
        offset_ += kLengthSize + length;
        if (message) {
            outcome.messages.append(std::move(message));
        } else if (length > 0) {
            ++outcome.unreadable;
        }
    }
    // Keep the buffer from growing by what has been cut already.
    if (offset_ > 0 && (offset_ == buffer_.size() || offset_ >= kMaxFrameLength)) {
        buffer_.remove(0, offset_);
        offset_ = 0;
    }
    if (exceptionCode_ || tooLong_) {
        buffer_.clear();
        offset_ = 0;
    }
    return outcome;
}

} // namespace tavmesh
