/*
 * Remembers which pairs of user and share were refused, so that refused() is true only for a pair
 * not yet held; passed() forgets the pair, and skips the lock while the atomic flag says the set
 * is empty.
 */
#include "server/shares/ShareRefusals.h"

namespace tavmesh::server {

QString ShareRefusals::key(const QString& user, const char* share) {
    return QString::fromLatin1(share) + QLatin1Char('\n') + user;
}

bool ShareRefusals::refused(const QString& user, const char* share) {
    std::lock_guard lock(mutex_);
    if (refused_.size() >= kMaxRemembered) {
        refused_.clear();
    }
    // Taken after the possible clear, else a new pair would not show as growth.
    const qsizetype before = refused_.size();
    refused_.insert(key(user, share));
    any_.store(true, std::memory_order_relaxed);
    return refused_.size() > before;
}

void ShareRefusals::passed(const QString& user, const char* share) {
    if (!any_.load(std::memory_order_relaxed)) {
        return;
    }
    std::lock_guard lock(mutex_);
    refused_.remove(key(user, share));
    any_.store(!refused_.isEmpty(), std::memory_order_relaxed);
}

} // namespace tavmesh::server
