/*
 * Converts between 32-bit integers and 4 big-endian bytes, so that 258 is 00 00 01 02.
 */
#include "discovery/ByteConversionMethods.h"

#include <QtEndian>

namespace tavmesh {

QByteArray ByteConversionMethods::int2NSData(qint32 value) {
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian(value, bytes.data());
    return bytes;
}

qint32 ByteConversionMethods::NSData2int(const QByteArray& data) {
    return NSData2int(data, 0);
}

qint32 ByteConversionMethods::NSData2int(const QByteArray& data, qsizetype offset) {
    // Subtracting avoids an overflow at huge offsets: 6 bytes at offset 2 leave 4, enough to read;
    // offset 3 leaves 3.
    if (offset < 0 || data.size() - offset < 4) {
        return 0;
    }
    return qFromBigEndian<qint32>(data.constData() + offset);
}

} // namespace tavmesh
