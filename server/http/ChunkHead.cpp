/*
 * Writes a chunk's size line in hexadecimal: write() takes the length from sizeOf(), then fills
 * the digits from the last backwards.
 */
#include "server/http/ChunkHead.h"

namespace tavmesh::server {

int ChunkHead::sizeOf(qsizetype dataSize) {
    int digits = 1;
    // 418 shifts to 26, 1, 0: three digits, five bytes with CR LF.
    for (quint64 rest = quint64(dataSize) >> 4; rest != 0; rest >>= 4) {
        ++digits;
    }
    return digits + 2;
}

int ChunkHead::write(qsizetype dataSize, char* out) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const int size = sizeOf(dataSize);
    out[size - 2] = '\r';
    out[size - 1] = '\n';
    quint64 rest = quint64(dataSize);
    for (int at = size - 3; at >= 0; --at, rest >>= 4) {
        out[at] = kDigits[rest & 0xf];
    }
    return size;
}

} // namespace tavmesh::server
