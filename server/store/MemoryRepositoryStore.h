#pragma once

#include "server/repository/DigestTable.h"
#include "server/repository/RepositoryIndex.h"
#include "server/store/RepositoryStore.h"

#include <QHash>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace tavmesh::server {

// Capacity of the embedded store: store ids and registrations come from clients. Each user (a
// login) has a share of it, so that one user, or a few, reach their share long before the totals.
struct MemoryRepositoryLimits {
    static constexpr qint64 kDefaultMaxBytes = 512LL * 1024 * 1024;
    // A 128th of the default total; a room's entry with a hundred members takes about 60 KB.
    static constexpr qint64 kDefaultMaxBytesPerUser = 4LL * 1024 * 1024;
    // A room's entry at the largest description a registration may bring (64 KiB of text, some
    // 490 members) takes about 270 KB: the reserve holds it, with room for the user's kept uids
    // and a smaller room beside it.
    static constexpr qint64 kDefaultReservedBytesPerUser = 512LL * 1024;

    int maxStores = 1024;
    int maxEntriesPerStore = 200000;
    // The memory all entries of all stores take, as entryBytes() estimates it.
    qint64 maxBytes = kDefaultMaxBytes;
    // What one user's entries and kept uids may take, in all stores together.
    qint64 maxBytesPerUser = kDefaultMaxBytesPerUser;
    // The stores one user may hold entries in.
    int maxStoresPerUser = 16;
    // What a user holds up to this is never refused for the totals above (maxStores,
    // maxEntriesPerStore, maxBytes), which other users may have filled: a user's own room entry
    // always finds its place. The memory taken is then at most maxBytes and this for each login.
    qint64 reservedBytesPerUser = kDefaultReservedBytesPerUser;
};

// The embedded repository store: everything in memory, gone when the server stops. Leases run on
// a steady clock that tests replace. Discoveries match outside the lock, on a snapshot: of the
// entries the index names for templates with a literal criterion (a uid, a name or a parameter
// value that can be read only as one text), else of every entry. A uid whose entry went is kept
// for its registrant (kUidGrace) apart from the stores, and counts against the bytes.
class MemoryRepositoryStore : public RepositoryStore {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;

    using Limits = MemoryRepositoryLimits;

    explicit MemoryRepositoryStore(Clock clock = {}, Limits limits = {});

    // A registration as worked out before any lock is taken: the description's uid, its index keys
    // and the bytes its entry takes. The description must not change after.
    struct Registration {
        std::shared_ptr<ResourceDescription> description;
        QString user;
        QString uid;
        RepositoryIndex::Keys keys;
        qint64 bytes = 0;
        // The uid's in the uid table.
        size_t uidDigest = 0;
    };
    static Registration prepare(const std::shared_ptr<ResourceDescription>& description, const QString& user);

    RegisterResult registerEntry(const QString& storeId,
                                 const std::shared_ptr<ResourceDescription>& description, const QString& user,
                                 std::chrono::seconds lease, bool checkVersion) override;
    ResourceDescriptionList discover(const QString& storeId, const ResourceDescriptionList& templates,
                                     MatchBudget* budget = nullptr) override;
    std::optional<ResourceDescriptionList> discoverFew(const QString& storeId, const ResourceDescriptionList& templates,
                                                       qsizetype maxCandidates,
                                                       MatchBudget* budget = nullptr) override;
    UnregisterResult unregisterSingle(const QString& storeId, const QString& uid,
                                      const QString& user) override;
    int unregisterOwner(const QString& storeId, const QString& user) override;
    int count(const QString& storeId) override;
    // Puts back an entry kept elsewhere (a database) with the lease it has left, at the end of the
    // store's order; the same checks as a registration without the version check.
    RegisterResult restoreEntry(const QString& storeId,
                                const std::shared_ptr<ResourceDescription>& description, const QString& user,
                                std::chrono::milliseconds leaseLeft);
    // registerEntry of a registration prepared already; a stored entry takes its texts and keys.
    RegisterResult registerEntry(const QString& storeId, Registration&& registration,
                                 std::chrono::seconds lease, bool checkVersion);
    // Puts back a uid kept elsewhere for its registrant, with the time it has left; a live entry
    // of that uid wins, and nothing is kept then.
    void restoreGrace(const QString& storeId, const QString& uid, const QString& user,
                      std::chrono::milliseconds left);
    // The bytes the entries and the kept uids take, as counted against maxBytes.
    qint64 storedBytes() const;

    // The memory one entry takes, as the allocator hands it out: its texts (UTF-16, with the room
    // they were given) and the objects and index entries that hold them. The overheads were
    // measured on this platform (heap growth per entry, tests/server/MemoryRepositoryStoreTest).
    static qint64 entryBytes(const ResourceDescription& description, const QString& user);
    // The description object with its shared count, and the entry's nodes in the order and expiry maps.
    static constexpr qint64 kEntryNodesBytes = 224 + 160 + 64;
    // Those and the entry's slots in the uid and position tables, at the tables' emptiest.
    static constexpr qint64 kEntryOverheadBytes = kEntryNodesBytes +
                                                  DigestTable<void*>::kMaxBytesPerValue +
                                                  DigestTable<std::shared_ptr<ResourceDescription>>::kMaxBytesPerValue;
    // A parameter object with its lock and shared count, and its place in the list.
    static constexpr qint64 kParamOverheadBytes = 112 + 16;
    // The header of a text's block.
    static constexpr qint64 kTextHeaderBytes = 16;
    // An index key's slot, with room for its first entry, when the key is the entry's own (a key
    // entries share costs each of them less).
    static constexpr qint64 kIndexKeyOverheadBytes = RepositoryIndex::kMaxBytesPerKey;
    // The block of the entry's own list of its keys beside the digests it holds: its header and rounding.
    static constexpr qint64 kKeysBlockOverheadBytes = 16;
    // What a uid kept for its registrant takes: its texts and kGraceOverheadBytes.
    static qint64 graceBytes(const QString& storeId, const QString& uid, const QString& user);
    // Its place in the table of kept uids and its node in their expiry order.
    static constexpr qint64 kGraceOverheadBytes = 256;

private:
    struct Entry;
    // By position: registration order, a new position for each registration.
    using EntryList = std::map<quint64, Entry>;
    using ExpiryMap = std::multimap<TimePoint, EntryList::iterator>;
    struct Entry {
        QString uid;
        std::shared_ptr<ResourceDescription> description;
        QString user;
        ExpiryMap::iterator expiry;
        qint64 bytes;
        // What the index files it under (or will, once a restore ends): a renewal or a removal
        // refiles them without working them out again under the lock.
        RepositoryIndex::Keys keys;
    };
    // An entry put back by a restore, whose keys the index takes once the restore ends: those of
    // the store's unfiledKeys up to `keysEnd`, from the previous entry's end.
    struct Unfiled {
        quint64 position;
        std::size_t keysEnd;
    };
    struct Store {
        EntryList order;
        // The number of entries of each user that has some here.
        QHash<QString, int> entriesOf;
        // By a digest of the uid, the entry's own uid compared where digests meet.
        DigestTable<EntryList::iterator> byUid;
        // The index's positions to their entries' descriptions in one step, whatever the store's
        // size (the description itself, not the entry's node: one block less to read).
        DigestTable<std::shared_ptr<ResourceDescription>> byPosition;
        ExpiryMap expiries;
        RepositoryIndex index;
        quint64 nextPosition = 0;

        // While a restore runs: the entries put back from this position on are not in the index yet.
        std::optional<quint64> unfiledFrom;
        std::vector<Unfiled> unfiled;
        RepositoryIndex::Keys unfiledKeys;

        bool restoring() const { return unfiledFrom.has_value(); }
        bool isFiled(quint64 position) const { return !unfiledFrom || position < *unfiledFrom; }
        std::optional<EntryList::iterator> held(const QString& uid, size_t uidDigest) const;
        // Fetches the slots a registration reads and fills into the cache, so that their misses
        // overlap; for the put that many after the next one.
        void prefetch(const Registration& registration, quint64 ahead = 0) const;
        // The entry's place in byUid and byPosition.
        void file(EntryList::iterator entry, size_t uidDigest);
        void unfile(EntryList::iterator entry);
        const std::shared_ptr<ResourceDescription>* describedAt(quint64 position) const;
    };

    // A uid kept for its registrant after its entry went, by store id and uid.
    using GraceKey = std::pair<QString, QString>;
    using GraceExpiryMap = std::multimap<TimePoint, GraceKey>;
    struct Grace {
        QString user;
        GraceExpiryMap::iterator expiry;
        qint64 bytes;
    };
    using GraceMap = QHash<GraceKey, Grace>;
    // What a user holds: the bytes of its entries and kept uids, the stores holding its entries.
    struct Usage {
        qint64 bytes = 0;
        int stores = 0;
    };

    friend class MemoryRepositoryRestore;

    RegisterResult put(const QString& storeId, Registration&& registration, std::chrono::milliseconds lease,
                       bool checkVersion);
    // Under the exclusive lock. A stored entry takes the registration's texts and keys.
    RegisterResult putLocked(const QString& storeId, Registration&& registration, TimePoint now,
                             std::chrono::milliseconds lease, bool checkVersion);
    // A store a restore puts entries into from now on.
    void markRestoring(Store& store) const;
    // The registration's uid, keys and bytes but the user's text.
    static void measure(const ResourceDescription& description, Registration& registration);
    // Under the exclusive lock.
    // Whether an entry of the user adding those bytes (less what it replaces) fits its share and
    // the totals; store is null when there is none of that id.
    RegisterResult admit(const Store* store, const QString& user, qint64 added, bool newEntry) const;
    // Counts the bytes, and a number of entries in the store (null for a kept uid), to the user.
    void charge(Store* store, const QString& user, qint64 bytes, int entries);
    void purge(const QString& storeId, Store& store, TimePoint now);
    // Every store, and the kept uids; drops the stores left empty.
    void purgeAll(TimePoint now);
    // keepIndex: the caller refiles the entry's index keys itself.
    void remove(Store& store, EntryList::iterator entry, bool keepIndex = false);
    // Removes the entry and keeps its uid for its registrant until then.
    void retire(const QString& storeId, Store& store, EntryList::iterator entry, TimePoint keptUntil);
    void keepUid(const QString& storeId, const QString& uid, const QString& user, TimePoint until);
    void dropGrace(GraceMap::iterator grace);
    void purgeGraces(TimePoint now);
    void dropIfEmpty(const QString& storeId);
    static bool hasExpired(const Store& store, TimePoint now);
    using Snapshot = std::vector<std::shared_ptr<ResourceDescription>>;
    // The descriptions a discovery matches against, in store order (shared lock at least).
    static Snapshot snapshot(const Store& store, const ResourceDescriptionList& templates);
    // Those of the positions, in their order.
    static Snapshot described(const Store& store, const std::vector<quint64>& positions);
    // The descriptions that answer any of the templates, in their order, within the budget.
    static ResourceDescriptionList match(const Snapshot& taken, const ResourceDescriptionList& templates,
                                         MatchBudget* budget);
    // Takes the exclusive lock, purges the store, runs work on it and drops it if left empty;
    // missing when there is no such store.
    template <typename Result, typename Work>
    Result withPurgedStore(const QString& storeId, Result missing, Work&& work);

    const Clock clock_;
    const Limits limits_;
    mutable std::shared_mutex mutex_;
    QHash<QString, Store> stores_;
    GraceMap graces_;
    GraceExpiryMap graceExpiries_;
    QHash<QString, Usage> users_;
    qint64 storedBytes_ = 0;
    // A MemoryRepositoryRestore runs.
    bool restoring_ = false;
};

} // namespace tavmesh::server
