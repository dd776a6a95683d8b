/*
 * Holds the store's exclusive lock from construction to destruction while put adds entries whose
 * index keys are set aside, then files those keys store by store in the destructor. The restoring_
 * flag is what makes putLocked set them aside, so it stays raised until the last put is done. The
 * same thread must not call the store's own locking methods, such as count, during a restore.
 */
#include "server/store/MemoryRepositoryRestore.h"

namespace tavmesh::server {

namespace {

// How many entries ahead the keys' slots are fetched as the index is filled.
constexpr std::size_t kFetchAhead = 8;

} // namespace

MemoryRepositoryRestore::MemoryRepositoryRestore(MemoryRepositoryStore& store)
    : store_(store), lock_(store.mutex_), now_(store.clock_()) {
    store_.restoring_ = true;
}

// The lock is a member and goes after this body has run, so the next reader finds the index
// filled.
MemoryRepositoryRestore::~MemoryRepositoryRestore() {
    for (Store& store : store_.stores_) {
        file(store);
    }
    store_.restoring_ = false;
}

MemoryRepositoryRestore::RegisterResult MemoryRepositoryRestore::put(const QString& storeId,
                                                                     Registration&& registration,
                                                                     std::chrono::milliseconds leaseLeft) {
    return store_.putLocked(storeId, std::move(registration), now_, leaseLeft, false);
}

void MemoryRepositoryRestore::prefetch(const QString& storeId, const Registration& registration,
                                       quint64 ahead) const {
    if (const auto store = store_.stores_.constFind(storeId); store != store_.stores_.constEnd()) {
        store->prefetch(registration, ahead);
    }
}

void MemoryRepositoryRestore::file(Store& store) {
    if (!store.restoring()) {
        return;
    }
    const std::vector<MemoryRepositoryStore::Unfiled> unfiled = std::move(store.unfiled);
    const RepositoryIndex::Keys keys = std::move(store.unfiledKeys);
    store.index.reserve(qsizetype(keys.size()));
    const auto keysOf = [&](std::size_t i) {
        // keysEnd is a running total: with ends 3 and 5, the second entry's keys start at 3 and
        // number 2.
        const std::size_t from = i == 0 ? 0 : unfiled[i - 1].keysEnd;
        return std::pair(keys.data() + from, unfiled[i].keysEnd - from);
    };
    // Both in position order: an entry put back is filed if it is still there at its position.
    auto live = store.order.lower_bound(*store.unfiledFrom);
    for (std::size_t i = 0; i < unfiled.size(); ++i) {
        if (i + kFetchAhead < unfiled.size()) {
            const auto [ahead, count] = keysOf(i + kFetchAhead);
            store.index.prefetch(ahead, count);
        }
        const quint64 position = unfiled[i].position;
        // If 5 was put back and then replaced at 7, live already stands beyond 5, which is passed
        // over.
        while (live != store.order.end() && live->first < position) {
            ++live;
        }
        if (live != store.order.end() && live->first == position) {
            const auto [from, count] = keysOf(i);
            store.index.add(position, from, count);
        }
    }
    // From here isFiled holds for the whole store, and later puts go straight to the index.
    store.unfiledFrom.reset();
}

} // namespace tavmesh::server
