#pragma once

#include "server/DropCounter.h"

namespace tavmesh::server {

// The frames this process's frame streams dropped for readers that fell behind (the oldest waiting
// frame goes for a new one), for the log and for tests.
class FrameDrops {
public:
    FrameDrops() = delete;
    static DropCounter& slowReaders();
};

} // namespace tavmesh::server
