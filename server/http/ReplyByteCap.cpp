/*
 * Admits or refuses reply bytes against one shared atomic count, and logs once when refusals begin
 * and once when a later reservation fits again.
 */
#include "server/http/ReplyByteCap.h"

namespace tavmesh::server {

namespace {
constexpr const char* kFunction = "-[HttpSession writeReply]";
}

void ReplyByteCap::setLimit(qint64 limit, std::shared_ptr<TavLogger> log) {
    limit_.store(limit);
    log_ = std::move(log);
}

bool ReplyByteCap::reserve(qint64 bytes) {
    const qint64 limit = limit_.load();
    qint64 held = pending_.load();
    // A failed exchange reloads held, so the cap is tested again on the fresh count. With a limit
    // of 100 and 90 held, 10 more fit and 11 do not.
    do {
        if (held + bytes > limit) {
            if (!reached_.exchange(true) && log_) {
                log_->warnMessage(QStringLiteral("Replies waiting to be written reached %1 bytes: large "
                                                 "replies are refused")
                                      .arg(limit),
                                  kFunction);
            }
            return false;
        }
    } while (!pending_.compare_exchange_weak(held, held + bytes));
    // The plain load spares the usual path a write; the exchange lets one of several threads log
    // the recovery.
    if (reached_.load() && reached_.exchange(false) && log_) {
        log_->infoMessage(QStringLiteral("Replies waiting to be written are below %1 bytes again").arg(limit),
                          kFunction);
    }
    return true;
}

} // namespace tavmesh::server
