/*
 * Keeps resource descriptions by store id in memory for the length of their leases and answers
 * template queries on them. A registration is measured before the lock is taken; putLocked then
 * purges what ran out, checks registrant, version and limits, and enters it in the store's order,
 * expiry, uid, position and index structures, which remove clears together. An entry that expires
 * or is unregistered goes through retire, which leaves its uid reserved for the same user. Queries
 * copy shared pointers under the lock and match after releasing it. The private helpers that
 * change state expect the exclusive lock to be held already.
 */
#include "server/store/MemoryRepositoryStore.h"

#include "discovery/DescriptionMatcher.h"

#include <mutex>
#include <optional>
#include <vector>

namespace tavmesh::server {

// An empty function, the default argument, stands for the steady clock.
MemoryRepositoryStore::MemoryRepositoryStore(Clock clock, Limits limits)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      limits_(limits) {}

// The map is sorted by time, so its first node answers for the whole store. A lease ending at 100
// still runs at 100 and has passed at 101.
bool MemoryRepositoryStore::hasExpired(const Store& store, TimePoint now) {
    // An entry lives through the whole of its lease: it goes only once the lease has passed.
    return !store.expiries.empty() && store.expiries.begin()->first < now;
}

// Callers run purgeGraces after this: a lease that ended long ago leaves a uid whose own time may
// be over as well. The store may end up empty, and dropping it is left to the caller, which still
// holds a reference to it.
void MemoryRepositoryStore::purge(const QString& storeId, Store& store, TimePoint now) {
    while (hasExpired(store, now)) {
        // The uid is kept from the end of the lease, whenever the entry is seen to have gone.
        const auto first = store.expiries.begin();
        retire(storeId, store, first->second, first->first + kUidGrace);
    }
}

void MemoryRepositoryStore::purgeGraces(TimePoint now) {
    while (!graceExpiries_.empty() && graceExpiries_.begin()->first < now) {
        // Both maps hold the same keys, one node for one, so the look-up finds its grace;
        // dropGrace erases the two together, which moves the loop on.
        dropGrace(graces_.find(graceExpiries_.begin()->second));
    }
}

namespace {

// The seed is read once, so that a digest worked out in prepare equals the one unfile or held
// works out later for the same uid.
size_t uidDigest(const QString& uid) {
    static const size_t seed = QHashSeed::globalSeed();
    return qHash(uid, seed);
}

// Positions are their own digests (0 stands for none).
size_t positionDigest(quint64 position) {
    return size_t(position) + 1;
}

// Two entries of a store do not share a position, so a position's digest settles the match and no
// value needs comparing.
constexpr auto kAnyValue = [](const auto&) { return true; };

} // namespace

// Map iterators stay valid while other entries come and go, which lets the table keep them as its
// values.
std::optional<MemoryRepositoryStore::EntryList::iterator>
MemoryRepositoryStore::Store::held(const QString& uid, size_t digest) const {
    const auto* slot = byUid.find(digest, [&](EntryList::iterator entry) { return entry->second.uid == uid; });
    return slot ? std::optional(slot->value) : std::nullopt;
}

void MemoryRepositoryStore::Store::prefetch(const Registration& registration, quint64 ahead) const {
    byUid.prefetch(registration.uidDigest);
    byPosition.prefetch(positionDigest(nextPosition + ahead));
    // A restore fills the index at its end.
    if (!restoring()) {
        index.prefetch(registration.keys);
    }
}

// The digest has to be uidDigest of the entry's uid, since unfile works it out again to find the
// slot.
void MemoryRepositoryStore::Store::file(EntryList::iterator entry, size_t digest) {
    byUid.insert(digest, entry);
    byPosition.insert(positionDigest(entry->first), entry->second.description);
}

// Reads the uid and the position from the entry, so it must run before the entry leaves the order.
void MemoryRepositoryStore::Store::unfile(EntryList::iterator entry) {
    byUid.erase(byUid.find(uidDigest(entry->second.uid), [&](EntryList::iterator filed) { return filed == entry; }));
    byPosition.erase(byPosition.find(positionDigest(entry->first), kAnyValue));
}

// The pointer leads into the table's slot: copy what it points to before the lock goes or the
// table changes.
const std::shared_ptr<ResourceDescription>* MemoryRepositoryStore::Store::describedAt(quint64 position) const {
    const auto* slot = byPosition.find(positionDigest(position), kAnyValue);
    return slot ? &slot->value : nullptr;
}

namespace {

// What the allocator takes for a block of n bytes: its own header, rounded up to 16, 32 at least.
qint64 heapBlock(qint64 bytes) {
    // 20 bytes give 43, cut down to 32; 40 bytes give 63, cut down to 48; 1 byte gives 16, raised
    // to 32.
    return std::max<qint64>(32, (bytes + 8 + 15) & ~qint64(15));
}

// A text's block: Qt's header, then room for its capacity in UTF-16 and the terminator. The room a
// reader left beyond the text is held as well.
qint64 textBytes(const QString& text) {
    if (text.isEmpty()) {
        return 0;
    }
    // A text of 10 characters with no spare room asks for 16 + 2 * 11 = 38 bytes and is counted as
    // a block of 48.
    return heapBlock(MemoryRepositoryStore::kTextHeaderBytes +
                     2 * (qint64(qMax(text.size(), text.capacity())) + 1));
}

} // namespace

qint64 MemoryRepositoryStore::entryBytes(const ResourceDescription& description, const QString& user) {
    Registration registration;
    measure(description, registration);
    return registration.bytes + textBytes(user);
}

void MemoryRepositoryStore::measure(const ResourceDescription& description, Registration& registration) {
    // The fields are read once, for the bytes and the keys together. The entry's uid and the uid
    // table's share the description's text.
    qint64 bytes = kEntryOverheadBytes;
    const ResourceParamList& params = description.params();
    // The sum at the end goes by the capacity of this list, not its size, so unused room counts as
    // taken.
    registration.keys.reserve(2 + std::size_t(params.size()));
    description.withFields([&](const ResourceDescription::Fields& fields) {
        registration.uid = fields.uid;
        bytes += textBytes(fields.uid) + textBytes(fields.owner) + textBytes(fields.resName) +
                 textBytes(fields.resType) + textBytes(fields.checksum);
        RepositoryIndex::addKeysOf(fields, registration.keys);
    });
    for (const auto& param : params) {
        if (param) {
            param->withFields([&](const QString& name, const QString& value) {
                bytes += kParamOverheadBytes + textBytes(name) + textBytes(value);
                RepositoryIndex::addKeyOf(name, value, registration.keys);
            });
        }
    }
    // Done before the sum, so that the bytes are worked out from the list as the entry will hold
    // it.
    RepositoryIndex::settle(registration.keys);
    // Each key counts as the only one of its kind: its own slot in the index (which holds a digest
    // of the key, not its text).
    registration.bytes = bytes + kIndexKeyOverheadBytes * qint64(registration.keys.size()) + kKeysBlockOverheadBytes +
                         qint64(sizeof(size_t)) * qint64(registration.keys.capacity());
}

// The description must not be null. The bytes worked out here are what the entry is charged with
// when stored and credited with when removed, so the two cancel out exactly.
MemoryRepositoryStore::Registration
MemoryRepositoryStore::prepare(const std::shared_ptr<ResourceDescription>& description, const QString& user) {
    Registration registration{description, user, {}, {}, 0};
    measure(*description, registration);
    registration.bytes += textBytes(user);
    // Comes after measure, which sets the uid.
    registration.uidDigest = uidDigest(registration.uid);
    return registration;
}

qint64 MemoryRepositoryStore::graceBytes(const QString& storeId, const QString& uid, const QString& user) {
    return kGraceOverheadBytes + textBytes(storeId) + textBytes(uid) + textBytes(user);
}

qint64 MemoryRepositoryStore::storedBytes() const {
    std::shared_lock lock(mutex_);
    return storedBytes_;
}

// Keeps the grand total, the user's total and the user's entry count in step. A user's first entry
// in a store takes the count from 0 to 1 and adds a store to its usage; removing it takes the
// count back to 0 and gives the store back. Kept uids pass a null store and 0 entries, so they
// weigh in bytes but not in stores. Rows that reach zero are dropped, so the tables do not grow
// with users who hold nothing.
void MemoryRepositoryStore::charge(Store* store, const QString& user, qint64 bytes, int entries) {
    storedBytes_ += bytes;
    Usage& usage = users_[user];
    usage.bytes += bytes;
    if (store && entries != 0) {
        int& held = store->entriesOf[user];
        usage.stores += held == 0 ? 1 : 0;
        held += entries;
        if (held == 0) {
            store->entriesOf.remove(user);
            --usage.stores;
        }
    }
    if (usage.bytes == 0 && usage.stores == 0) {
        users_.remove(user);
    }
}

// The order's node goes last because the steps before it read the user, the expiry, the uid and
// the keys from it. An entry put back by a running restore has no keys in the index yet, so there
// are none to take out.
void MemoryRepositoryStore::remove(Store& store, EntryList::iterator entry, bool keepIndex) {
    charge(&store, entry->second.user, -entry->second.bytes, -1);
    store.expiries.erase(entry->second.expiry);
    store.unfile(entry);
    if (!keepIndex && store.isFiled(entry->first)) {
        store.index.remove(entry->first, entry->second.keys);
    }
    store.order.erase(entry);
}

void MemoryRepositoryStore::retire(const QString& storeId, Store& store, EntryList::iterator entry,
                                   TimePoint keptUntil) {
    // Copies, since remove destroys the entry these texts belong to.
    const QString uid = entry->second.uid;
    const QString user = entry->second.user;
    remove(store, entry);
    keepUid(storeId, uid, user, keptUntil);
}

// One grace is held for a store id and uid: an earlier one is dropped first and its bytes given
// back, or they would stay counted. No limit is checked, so keeping a uid can take a user past its
// share, which then holds back its next registration.
void MemoryRepositoryStore::keepUid(const QString& storeId, const QString& uid, const QString& user,
                                    TimePoint until) {
    GraceKey key(storeId, uid);
    if (const auto held = graces_.find(key); held != graces_.end()) {
        dropGrace(held);
    }
    const qint64 bytes = graceBytes(storeId, uid, user);
    charge(nullptr, user, bytes, 0);
    // The key is copied here and moved only in the next step; the other way round an empty key
    // would go into the expiry order.
    const auto expiry = graceExpiries_.emplace(until, key);
    graces_.insert(std::move(key), Grace{user, expiry, bytes});
}

// The hash node goes last, as it holds the user, the bytes and the expiry iterator the other two
// steps need.
void MemoryRepositoryStore::dropGrace(GraceMap::iterator grace) {
    charge(nullptr, grace->user, -grace->bytes, 0);
    graceExpiries_.erase(grace->expiry);
    graces_.erase(grace);
}

// References and iterators to the store end here. Its position counter goes with it, and a later
// store of the same id starts again at 0 with an index of its own.
void MemoryRepositoryStore::dropIfEmpty(const QString& storeId) {
    const auto it = stores_.find(storeId);
    if (it != stores_.end() && it->order.empty()) {
        stores_.erase(it);
    }
}

// The iterator stays good across both purges, because they change the store's contents and the
// kept uids but not stores_ itself. Kept uids are purged even when the store is missing.
template <typename Result, typename Work>
Result MemoryRepositoryStore::withPurgedStore(const QString& storeId, Result missing, Work&& work) {
    const TimePoint now = clock_();
    std::unique_lock lock(mutex_);
    const auto it = stores_.find(storeId);
    if (it != stores_.end()) {
        purge(storeId, *it, now);
    }
    purgeGraces(now);
    if (it == stores_.end()) {
        return missing;
    }
    // Taken by value before the store may be dropped, so work must not hand back anything that
    // points into the store.
    const Result result = work(*it, now);
    dropIfEmpty(storeId);
    return result;
}

RepositoryStore::RegisterResult
MemoryRepositoryStore::registerEntry(const QString& storeId,
                                     const std::shared_ptr<ResourceDescription>& description,
                                     const QString& user, std::chrono::seconds lease, bool checkVersion) {
    return put(storeId, prepare(description, user), lease, checkVersion);
}

RepositoryStore::RegisterResult
MemoryRepositoryStore::restoreEntry(const QString& storeId, const std::shared_ptr<ResourceDescription>& description,
                                    const QString& user, std::chrono::milliseconds leaseLeft) {
    return put(storeId, prepare(description, user), leaseLeft, false);
}

RepositoryStore::RegisterResult MemoryRepositoryStore::registerEntry(const QString& storeId,
                                                                     Registration&& registration,
                                                                     std::chrono::seconds lease, bool checkVersion) {
    return put(storeId, std::move(registration), lease, checkVersion);
}

void MemoryRepositoryStore::restoreGrace(const QString& storeId, const QString& uid, const QString& user,
                                         std::chrono::milliseconds left) {
    const TimePoint now = clock_();
    std::unique_lock lock(mutex_);
    const auto store = stores_.constFind(storeId);
    if (store != stores_.constEnd() && store->held(uid, uidDigest(uid))) {
        return;
    }
    // Time left of zero or less does no harm: the next purgeGraces drops the uid.
    keepUid(storeId, uid, user, now + left);
}

// The user's share is tested first, then its reserve, then the totals. With the default limits, a
// user holding 100 KiB who adds 60 KiB stays within the 512 KiB reserve and is stored even when
// the totals are full; one holding 500 KiB goes past it and has to fit the totals. A renewal
// passes the difference in bytes, which may be negative, and skips the limits on numbers of
// entries and stores.
RepositoryStore::RegisterResult MemoryRepositoryStore::admit(const Store* store, const QString& user,
                                                             qint64 added, bool newEntry) const {
    const Usage usage = users_.value(user);
    const qint64 userBytes = usage.bytes + added;
    const bool newStoreOfUser = !store || !store->entriesOf.contains(user);
    if (userBytes > limits_.maxBytesPerUser ||
        (newEntry && newStoreOfUser && usage.stores >= limits_.maxStoresPerUser)) {
        return RegisterResult::ShareFull;
    }
    // Others may have filled the totals: what a user holds up to its reserve is never refused.
    if (userBytes <= limits_.reservedBytesPerUser) {
        return RegisterResult::Stored;
    }
    // At the default of 1024 stores, a registration that would open the 1025th is full, while one
    // into an existing store is not held back by this test.
    if ((!store && stores_.size() >= limits_.maxStores) ||
        (newEntry && store && qsizetype(store->order.size()) >= limits_.maxEntriesPerStore) ||
        storedBytes_ + added > limits_.maxBytes) {
        return RegisterResult::Full;
    }
    return RegisterResult::Stored;
}

void MemoryRepositoryStore::markRestoring(Store& store) const {
    if (restoring_ && !store.restoring()) {
        // Marks the border once per restore: with nextPosition at 12, positions 0 to 11 are in the
        // index and those from 12 on wait. A second call changes nothing, as moving the border
        // would make waiting entries pass for filed.
        store.unfiledFrom = store.nextPosition;
    }
}

void MemoryRepositoryStore::purgeAll(TimePoint now) {
    for (auto it = stores_.begin(); it != stores_.end();) {
        purge(it.key(), *it, now);
        // erase returns the next store, so the loop does not step from an iterator that has gone.
        it = it->order.empty() ? stores_.erase(it) : std::next(it);
    }
    purgeGraces(now);
}

RepositoryStore::RegisterResult MemoryRepositoryStore::put(const QString& storeId, Registration&& registration,
                                                           std::chrono::milliseconds lease, bool checkVersion) {
    // Read before waiting for the lock, so the lease runs from the call and the wait comes off it.
    const TimePoint now = clock_();
    std::unique_lock lock(mutex_);
    return putLocked(storeId, std::move(registration), now, lease, checkVersion);
}

// Runs at most twice, the second time after purgeAll. The registration is moved from only once it
// is admitted, so a refused one is left whole.
RepositoryStore::RegisterResult MemoryRepositoryStore::putLocked(const QString& storeId, Registration&& registration,
                                                                 TimePoint now, std::chrono::milliseconds lease,
                                                                 bool checkVersion) {
    const std::shared_ptr<ResourceDescription>& description = registration.description;
    const QString& user = registration.user;
    const QString& uid = registration.uid;
    const qint64 bytes = registration.bytes;
    // Entries are purged store by store as each is used: a refusal first purges them all, so that
    // what ran out elsewhere counts no more, then looks again.
    for (bool purgedAll = false;; purgedAll = true) {
        auto storeIt = stores_.find(storeId);
        Store* store = storeIt == stores_.end() ? nullptr : &*storeIt;
        if (store) {
            store->prefetch(registration);
            markRestoring(*store);
            purge(storeId, *store, now);
        }
        purgeGraces(now);
        const std::optional<EntryList::iterator> held =
            store ? store->held(uid, registration.uidDigest) : std::nullopt;
        // A uid whose entry went lately is still its registrant's.
        const auto grace = held || graces_.isEmpty() ? graces_.end() : graces_.find(GraceKey(storeId, uid));
        const bool kept = grace != graces_.end();
        if ((held && (*held)->second.user != user) || (kept && grace->user != user)) {
            // The purge above may have taken the store's last entry, so a refusal must not leave
            // it behind empty.
            dropIfEmpty(storeId);
            return RegisterResult::NotRegistrant;
        }
        // Version 3 over a held 3 is refused, 4 is not. The held entry shows that the store is not
        // empty, so there is nothing to drop here.
        if (held && checkVersion && description->version() <= (*held)->second.description->version()) {
            return RegisterResult::VersionNotNewer;
        }
        // What the new entry replaces comes off what it adds: 1500 bytes over a held 1200 ask for
        // 300 more. The checks above made sure that both belong to this user.
        const qint64 freed = (held ? (*held)->second.bytes : 0) + (kept ? grace->bytes : 0);
        const RegisterResult admitted = admit(store, user, bytes - freed, !held);
        if (admitted != RegisterResult::Stored) {
            if (purgedAll) {
                dropIfEmpty(storeId);
                return admitted;
            }
            purgeAll(now);
            // purgeAll may have erased this very store, so the store, the held entry and the grace
            // are looked up afresh.
            continue;
        }
        // Created only after admission, so a refusal leaves no new store. A restore's border is
        // then 0, and the whole store waits for the index.
        if (!store) {
            store = &*stores_.insert(storeId, Store());
            markRestoring(*store);
        }
        // A renewal refiles the keys the held entry and the new one share under the new
        // position, in one look-up each.
        std::optional<std::pair<quint64, RepositoryIndex::Keys>> heldKeys;
        if (held) {
            const bool filed = store->isFiled((*held)->first);
            if (filed && !store->restoring()) {
                heldKeys.emplace((*held)->first, std::move((*held)->second.keys));
            }
            // Outside a restore the index is left for refile below. In a restore, an entry indexed
            // earlier loses its keys now, since the new ones wait; one that was itself waiting has
            // none to lose, and its old position is passed over when the restore ends. A renewal
            // uses remove rather than retire because the uid stays in use.
            remove(*store, *held, !filed || !store->restoring());
        }
        if (kept) {
            dropGrace(grace);
        }
        // Positions are not reused within a store, so a renewed entry moves to the end of the
        // order.
        const quint64 position = store->nextPosition++;
        // The entry takes the registration's texts and description: their counts, perhaps in
        // another processor's cache, are left alone.
        const auto entry = store->order.emplace_hint(
            store->order.end(), position,
            Entry{std::move(registration.uid), std::move(registration.description), std::move(registration.user), {},
                  bytes, std::move(registration.keys)});
        // The entry and its expiry node point at each other: the entry goes in first with an empty
        // iterator, which the next step fills in. The keys are read from the entry because the
        // registration's have been moved out.
        const RepositoryIndex::Keys& keys = entry->second.keys;
        // Most entries run as long as the one before (or longer): their place is then at the end.
        entry->second.expiry = store->expiries.emplace_hint(store->expiries.end(), now + lease, entry);
        store->file(entry, registration.uidDigest);
        if (store->restoring()) {
            store->unfiledKeys.insert(store->unfiledKeys.end(), keys.begin(), keys.end());
            // The end is read after the keys are appended, so it counts this entry's keys too.
            store->unfiled.push_back(Unfiled{position, store->unfiledKeys.size()});
        } else if (heldKeys) {
            store->index.refile(heldKeys->first, heldKeys->second, position, keys);
        } else {
            store->index.add(position, keys);
        }
        // The name user refers to the registration's text, moved away by now, so the entry's own
        // is charged.
        charge(store, entry->second.user, bytes, 1);
        return RegisterResult::Stored;
    }
}

MemoryRepositoryStore::Snapshot MemoryRepositoryStore::described(const Store& store,
                                                                 const std::vector<quint64>& positions) {
    Snapshot taken;
    taken.reserve(positions.size());
    for (const quint64 position : positions) {
        if (const auto* description = store.describedAt(position)) {
            // The copy shares ownership, so the description outlives a removal that happens while
            // it is being matched without the lock.
            taken.push_back(*description);
        }
    }
    return taken;
}

MemoryRepositoryStore::Snapshot MemoryRepositoryStore::snapshot(const Store& store,
                                                                const ResourceDescriptionList& templates) {
    // No value means the index cannot narrow the templates down, and the whole store is taken. A
    // list without positions is an answer: nothing can match.
    if (const auto positions = store.index.candidates(templates)) {
        return described(store, *positions);
    }
    Snapshot taken;
    taken.reserve(store.order.size());
    for (const auto& [position, entry] : store.order) {
        taken.push_back(entry.description);
    }
    return taken;
}

// A null budget sets no limit. An exhausted one ends the loop with what was found so far, so the
// result may be partial. The index only proposes entries; the matcher decides on each one reached.
ResourceDescriptionList MemoryRepositoryStore::match(const Snapshot& taken, const ResourceDescriptionList& templates,
                                                     MatchBudget* budget) {
    ResourceDescriptionList result;
    for (const auto& description : taken) {
        if (budget && budget->exhausted()) {
            break;
        }
        for (const auto& request : templates) {
            if (request && DescriptionMatcher::matchesRequest(*request, *description, budget)) {
                result.append(description);
                // One matching template is enough; going on could add the same description twice.
                break;
            }
        }
    }
    return result;
}

// Tries with the shared lock so that queries run side by side, and takes the exclusive one only
// when a lease has passed and entries must be removed.
ResourceDescriptionList MemoryRepositoryStore::discover(const QString& storeId,
                                                        const ResourceDescriptionList& templates,
                                                        MatchBudget* budget) {
    const TimePoint now = clock_();
    Snapshot taken;
    bool expired = false;
    {
        std::shared_lock lock(mutex_);
        const auto it = stores_.constFind(storeId);
        if (it == stores_.constEnd()) {
            return {};
        }
        expired = hasExpired(*it, now);
        if (!expired) {
            taken = snapshot(*it, templates);
        }
    }
    if (expired) {
        // A shared lock cannot be turned into an exclusive one. Another thread may have changed or
        // dropped the store in between, so it is looked up again; if it has gone, the result is
        // empty.
        std::unique_lock lock(mutex_);
        const auto it = stores_.find(storeId);
        if (it != stores_.end()) {
            purge(storeId, *it, now);
            purgeGraces(now);
            // Taken after the purge, so expired entries are not matched, and before the store may
            // be dropped.
            taken = snapshot(*it, templates);
            dropIfEmpty(storeId);
        }
    }
    return match(taken, templates, budget);
}

// No value means that no answer was worked out, unlike an empty list, which says nothing matched.
// With maxCandidates at 2, two positions are matched and three are turned down before any
// description is copied. A missing store gives no value here, where discover gives an empty list.
std::optional<ResourceDescriptionList> MemoryRepositoryStore::discoverFew(const QString& storeId,
                                                                          const ResourceDescriptionList& templates,
                                                                          qsizetype maxCandidates,
                                                                          MatchBudget* budget) {
    const TimePoint now = clock_();
    Snapshot taken;
    {
        std::shared_lock lock(mutex_);
        const auto it = stores_.constFind(storeId);
        // What ran out is purged on the way of discover.
        if (it == stores_.constEnd() || hasExpired(*it, now)) {
            return std::nullopt;
        }
        const auto positions = it->index.candidates(templates);
        if (!positions || qsizetype(positions->size()) > maxCandidates) {
            return std::nullopt;
        }
        taken = described(*it, *positions);
    }
    return match(taken, templates, budget);
}

RepositoryStore::UnregisterResult MemoryRepositoryStore::unregisterSingle(const QString& storeId,
                                                                         const QString& uid, const QString& user) {
    return withPurgedStore(storeId, UnregisterResult::Missing, [&](Store& store, TimePoint now) {
        const auto held = store.held(uid, uidDigest(uid));
        if (!held) {
            return UnregisterResult::Missing;
        }
        if ((*held)->second.user != user) {
            return UnregisterResult::NotRegistrant;
        }
        // The time counts from now, not from the end of the lease. Until it is over, another user
        // registering this uid gets NotRegistrant.
        retire(storeId, store, *held, now + kUidGrace);
        return UnregisterResult::Removed;
    });
}

int MemoryRepositoryStore::unregisterOwner(const QString& storeId, const QString& user) {
    return withPurgedStore(storeId, 0, [&](Store& store, TimePoint now) {
        int removed = 0;
        for (auto entry = store.order.begin(); entry != store.order.end();) {
            // Taken before retire erases the entry, after which its iterator could not be
            // advanced.
            const auto next = std::next(entry);
            if (entry->second.user == user) {
                retire(storeId, store, entry, now + kUidGrace);
                ++removed;
            }
            entry = next;
        }
        return removed;
    });
}

// Takes the exclusive lock although it only counts, because expired entries are purged first and
// so are not counted.
int MemoryRepositoryStore::count(const QString& storeId) {
    return withPurgedStore(storeId, 0, [](const Store& store, TimePoint) { return int(store.order.size()); });
}

} // namespace tavmesh::server
