#pragma once

#include "core/TavLogger.h"

#include <QtGlobal>
#include <atomic>
#include <memory>

namespace tavmesh::server {

// The bytes of replies being built or waiting to be written, across all connections, against one
// cap: a client that never reads keeps its reply until the write deadline, and many such clients
// would otherwise hold any amount. Bytes are counted before they are allocated wherever their size
// is known first (a servlet building a large answer reserves as it goes; the front before encoding),
// and released once the reply is written or its connection ends.
//
// Threads: any; lock-free.
class ReplyByteCap {
public:
    // A reply up to this size is always admitted, counted even beyond the cap: logins and small
    // answers go on while large replies are refused.
    static constexpr qint64 kSmallReplyBytes = 64 * 1024;

    void setLimit(qint64 limit, std::shared_ptr<TavLogger> log);
    qint64 limit() const { return limit_.load(); }
    qint64 pending() const { return pending_.load(); }

    // Counts the bytes; false (and nothing counted) when they would go beyond the cap.
    bool reserve(qint64 bytes);
    // Counts bytes already held, whatever the cap.
    void add(qint64 bytes) { pending_.fetch_add(bytes); }
    void release(qint64 bytes) { pending_.fetch_sub(bytes); }

private:
    std::atomic<qint64> limit_{0};
    std::atomic<qint64> pending_{0};
    // Set while large replies are refused, so that a burst logs one line.
    std::atomic<bool> reached_{false};
    std::shared_ptr<TavLogger> log_;
};

} // namespace tavmesh::server
