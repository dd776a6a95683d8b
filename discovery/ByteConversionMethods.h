#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace tavmesh {

// The 4-byte integers of the local-network datagram header, most significant byte first.
class ByteConversionMethods {
public:
    ByteConversionMethods() = delete;

    static QByteArray int2NSData(qint32 value);
    // Reads the first 4 bytes; 0 when fewer are given.
    static qint32 NSData2int(const QByteArray& data);
    // Reads the 4 bytes at offset; 0 when the bytes do not reach that far.
    static qint32 NSData2int(const QByteArray& data, qsizetype offset);
};

} // namespace tavmesh
