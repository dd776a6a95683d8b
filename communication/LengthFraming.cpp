/*
 * Writes and reads the length prefix of a message: frame() puts both in one buffer, so a 5-byte
 * message becomes 9 bytes, 00 00 00 05 and then its own.
 */
#include "communication/LengthFraming.h"

#include <QtEndian>

namespace tavmesh {

QByteArray LengthFraming::frame(const QByteArray& message) {
    QByteArray framed(kLengthSize + message.size(), Qt::Uninitialized);
    qToBigEndian<quint32>(quint32(message.size()), framed.data());
    std::copy(message.cbegin(), message.cend(), framed.begin() + kLengthSize);
    return framed;
}

std::optional<quint32> LengthFraming::lengthOf(const QByteArray& header) {
    if (header.size() != kLengthSize) {
        return std::nullopt;
    }
    return qFromBigEndian<quint32>(header.constData());
}

} // namespace tavmesh
