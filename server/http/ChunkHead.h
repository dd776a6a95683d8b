#pragma once

#include <QtGlobal>

namespace tavmesh::server {

// The size line of a chunk of the chunked transfer coding ("1a2" CR LF before 418 bytes), written
// into a caller's buffer without allocating: a stream's frames each go out in a chunk of their
// own, and the line is made for every frame written.
class ChunkHead {
public:
    // Room for the line of any size a qsizetype holds.
    static constexpr int kMaxSize = 2 * int(sizeof(qsizetype)) + 2;

    // The line of a chunk of dataSize bytes (dataSize > 0), written to out; its length.
    static int write(qsizetype dataSize, char* out);
    // The length of that line.
    static int sizeOf(qsizetype dataSize);
};

} // namespace tavmesh::server
