/*
 * Admits request body bytes against one cap shared by all connections, without a lock; what is
 * reserved here goes back through releaseBodyBytes.
 */
#include "server/http/HttpSessionEnvironment.h"

namespace tavmesh::server {

namespace {
constexpr const char* kFunction = "-[HttpSession readBody]";
}

bool HttpSessionEnvironment::reserveBodyBytes(qint64 bytes) {
    qint64 held = heldBodyBytes.load();
    do {
        // Runs again with the reloaded count when another thread changed it first. With a cap of
        // 100 and 90 held, 10 fits and 11 does not.
        if (held + bytes > limits.maxHeldBodyBytes) {
            if (!heldBodyCapReached.exchange(true)) {
                log->warnMessage(QStringLiteral("Request bodies held reached %1 bytes: new bodies are "
                                                "answered 503")
                                     .arg(limits.maxHeldBodyBytes),
                                 kFunction);
            }
            return false;
        }
    } while (!heldBodyBytes.compare_exchange_weak(held, held + bytes));
    // The plain load spares the usual path a shared write; the exchange lets one thread log.
    if (heldBodyCapReached.load() && heldBodyCapReached.exchange(false)) {
        log->infoMessage(
            QStringLiteral("Request bodies held are below %1 bytes again").arg(limits.maxHeldBodyBytes),
            kFunction);
    }
    return true;
}

} // namespace tavmesh::server
