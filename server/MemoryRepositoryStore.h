#pragma once

#include "server/RepositoryStore.h"

#include <QHash>
#include <functional>
#include <list>
#include <map>
#include <shared_mutex>

namespace tavmesh::server {

// Capacity of the embedded store: store ids and registrations come from clients.
struct MemoryRepositoryLimits {
    int maxStores = 1024;
    int maxEntriesPerStore = 200000;
};

// The embedded repository store: everything in memory, gone when the server stops. Leases run on
// a steady clock that tests replace. Discoveries match outside the lock, on a snapshot.
class MemoryRepositoryStore : public RepositoryStore {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;

    using Limits = MemoryRepositoryLimits;

    explicit MemoryRepositoryStore(Clock clock = {}, Limits limits = {});

    RegisterResult registerEntry(const QString& storeId,
                                 const std::shared_ptr<ResourceDescription>& description, const QString& user,
                                 std::chrono::seconds lease, bool checkVersion) override;
    ResourceDescriptionList discover(const QString& storeId,
                                     const ResourceDescriptionList& templates) override;
    bool unregisterSingle(const QString& storeId, const QString& uid) override;
    int unregisterOwner(const QString& storeId, const QString& user) override;
    int count(const QString& storeId) override;

private:
    struct Entry;
    using EntryList = std::list<Entry>;
    using ExpiryMap = std::multimap<TimePoint, EntryList::iterator>;
    struct Entry {
        QString uid;
        std::shared_ptr<ResourceDescription> description;
        QString user;
        ExpiryMap::iterator expiry;
    };
    struct Store {
        EntryList order;
        QHash<QString, EntryList::iterator> byUid;
        ExpiryMap expiries;
    };

    // Under the exclusive lock.
    void purge(Store& store, TimePoint now);
    void remove(Store& store, EntryList::iterator entry);
    void dropIfEmpty(const QString& storeId);
    static bool hasExpired(const Store& store, TimePoint now);
    // Takes the exclusive lock, purges the store, runs work on it and drops it if left empty;
    // missing when there is no such store.
    template <typename Result, typename Work>
    Result withPurgedStore(const QString& storeId, Result missing, Work&& work);

    const Clock clock_;
    const Limits limits_;
    std::shared_mutex mutex_;
    QHash<QString, Store> stores_;
};

} // namespace tavmesh::server
