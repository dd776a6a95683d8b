/*
 * Holds the process's single counter, created on its first use.
 */
#include "server/streaming/FrameDrops.h"

namespace tavmesh::server {

DropCounter& FrameDrops::slowReaders() {
    static DropCounter counter;
    return counter;
}

} // namespace tavmesh::server
