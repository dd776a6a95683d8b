#pragma once

#include "server/store/MemoryRepositoryStore.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>

namespace tavmesh::server {

// Entries kept elsewhere (a file) put back into the memory store together, each as
// MemoryRepositoryStore::restoreEntry puts one, under one hold of the store's lock and at one time.
// Their index keys are filed when the restore ends, all at once: the index's table is sized for
// them first, so that no growth moves them, and the slots are fetched ahead, so that their cache
// misses overlap. Until then the store answers nobody (its lock is held), and a replaced entry's
// keys are never filed. A restore may follow entries already filed.
class MemoryRepositoryRestore {
public:
    using Registration = MemoryRepositoryStore::Registration;
    using RegisterResult = MemoryRepositoryStore::RegisterResult;

    explicit MemoryRepositoryRestore(MemoryRepositoryStore& store);
    // Files the index keys of the entries put back that are still there.
    ~MemoryRepositoryRestore();
    MemoryRepositoryRestore(const MemoryRepositoryRestore&) = delete;
    MemoryRepositoryRestore& operator=(const MemoryRepositoryRestore&) = delete;

    // An entry with the lease it has left, at the end of its store's order.
    RegisterResult put(const QString& storeId, Registration&& registration, std::chrono::milliseconds leaseLeft);
    // Fetches into the cache what a put of the registration will read, `ahead` puts after the next one.
    void prefetch(const QString& storeId, const Registration& registration, quint64 ahead) const;

private:
    using Store = MemoryRepositoryStore::Store;

    static void file(Store& store);

    MemoryRepositoryStore& store_;
    std::unique_lock<std::shared_mutex> lock_;
    const MemoryRepositoryStore::TimePoint now_;
};

} // namespace tavmesh::server
