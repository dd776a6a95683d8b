/*
 * Keeps resource descriptions in memory, one store per id, and answers requests by matching them
 * against its entries. addResource puts a description into a container with an owner and a lease,
 * appends it to descrList_ and files it by uid; a repeating timer counts the leases down and drops
 * the entries that have run out. byUid_ and filedAs_ are an index over descrList_: each removal
 * must call forget, and a look-up first calls refileIfOutdated. One mutex per store guards all of
 * this, and it must stay recursive, since addResource calls removeResource while holding it.
 */
#include "discovery/DiscoveryStore.h"

#include "discovery/DescriptionMatcher.h"
#include "platform/runloop/RunLoop.h"
#include "platform/runloop/Timer.h"

#include <QHash>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

namespace tavmesh {

namespace {

const QString kClassName = QStringLiteral("DiscoveryStore");
const QString kUidFormat = QStringLiteral("uid_%1_ST_%2");
const QString kNewUid = QStringLiteral("  - new uid generated for resource %1");
const QString kNotOwner = QStringLiteral(" - isOwner : ownership not implemented, always return true");
const QString kRegistered = QStringLiteral(" - registered %1, total store size %2");
const QString kUnregister = QStringLiteral(" - unregister resource %1");
const QString kDidUnregister = QStringLiteral(" - did unregister resource? %1");
const QString kUnregisterAll = QStringLiteral(" - unregister all from user %1");
const QString kUnregisterAllExcept = QStringLiteral(" - unregister all NOT from user %1");
const QString kGetMatching = QStringLiteral(" - get matching res out of store size %1");
const QString kCheckOne = QStringLiteral(" - check one? islocal %1 get only local %2");
const QString kCompareWith = QStringLiteral(" - compare with %1");
const QString kYesAdd = QStringLiteral(" - yes, add");
const QString kReturnMatching = QStringLiteral(" - return matching resources nb %1");

// The first check comes one second after the store is made, whatever the cleaner delay is; the
// later ones follow at that delay.
constexpr auto kFirstTick = std::chrono::seconds(1);
constexpr int kTraceLevel = 0;
// removeResource applies a bound only from 0 upwards, so a negative one switches the version check
// off.
constexpr int kNoVersionBound = -1;

// Shared by every store and never reset; the first uid made carries 1.
std::atomic<int> uidCounter{0};

// A static inside a function is made at its first use, so the lock and the map below can also be
// used while other files' statics are still being set up.
std::recursive_mutex& storesMutex() {
    static std::recursive_mutex m;
    return m;
}

// To be touched only with storesMutex held. The map shares ownership of its stores.
QHash<QString, std::shared_ptr<DiscoveryStore>>& stores() {
    static QHash<QString, std::shared_ptr<DiscoveryStore>> map;
    return map;
}

} // namespace

// Finds the store of the id or makes it. The delay counts only when a store is made: an existing
// one is returned with the delay it has, even when the argument is 0, whereas a new id with a
// delay below 1 gives null.
std::shared_ptr<DiscoveryStore> DiscoveryStore::instanceOf(const QString& storeId, int cleanerDelaySeconds) {
    std::lock_guard lock(storesMutex());
    // The null test is needed beside the search because Qt compares a null string equal to an
    // empty one: a null id would otherwise find a store kept under "".
    if (auto it = stores().constFind(storeId); !storeId.isNull() && it != stores().constEnd()) {
        return it.value();
    }
    if (storeId.isNull() || cleanerDelaySeconds < 1) {
        return nullptr;
    }
    // Made and inserted under the same lock as the search, so two threads asking for a new id get
    // the same store.
    std::shared_ptr<DiscoveryStore> store = create(storeId, cleanerDelaySeconds);
    stores().insert(storeId, store);
    return store;
}

// Only looks up: an unknown id gives a null pointer and leaves the map as it is.
std::shared_ptr<DiscoveryStore> DiscoveryStore::instanceOf(const QString& storeId) {
    std::lock_guard lock(storesMutex());
    return stores().value(storeId);
}

void DiscoveryStore::terminateInstance() {
    std::lock_guard lock(storesMutex());
    // Clearing the map alone would not free the stores, as each timer holds its own. A caller that
    // still has a pointer keeps a usable store, but its leases are no longer counted down.
    for (const auto& store : std::as_const(stores())) {
        store->terminate();
    }
    stores().clear();
}

// Starts with the current change count, because an empty index is up to date: only a uid change
// after this point makes the first look-up file the entries anew.
DiscoveryStore::DiscoveryStore(const QString& storeId, int cleanerDelaySeconds)
    : uidChangesFiled_(ResourceDescription::watchedUidChanges()), instanceId_(storeId),
      log_(TavLogger::getLogFor(kClassName)), _cleanerDelay(std::max(1, cleanerDelaySeconds)) {}

std::shared_ptr<DiscoveryStore> DiscoveryStore::create(const QString& storeId, int cleanerDelaySeconds) {
    std::shared_ptr<DiscoveryStore> store(new DiscoveryStore(storeId, cleanerDelaySeconds));
    // The timer holds the store until terminate() drops it.
    auto timer = platform::Timer::create(
        std::chrono::seconds(store->_cleanerDelay), true, [store] { store->checkStore(nullptr); },
        platform::RunLoop::main());
    if (timer) {
        timer->setFireDate(std::chrono::steady_clock::now() + kFirstTick);
    }
    // The main loop may already be running the timer on another thread; checkStore_ is set under
    // the lock that terminate() takes to read it.
    std::lock_guard lock(store->mutex_);
    store->checkStore_ = std::move(timer);
    return store;
}

DiscoveryStore::~DiscoveryStore() {
    terminate();
}

// May be called more than once: the first call moves the timer out, and later ones, such as that
// of the destructor, find none. It is invalidated outside the lock because letting go of its
// callback can release the last hold on the store, and with it the mutex.
void DiscoveryStore::terminate() {
    std::shared_ptr<platform::Timer> timer;
    {
        std::lock_guard lock(mutex_);
        timer = std::move(checkStore_);
    }
    if (timer) {
        timer->invalidate();
    }
}

// The lease is three times the timeout: 60 gives 180. Worked out in 64 bits and then limited, so
// 1000000000 gives 2147483647 instead of overflowing. A timeout of 0 or less gives a lease that
// the next check removes.
qint32 DiscoveryStore::leaseForTimeout(int timeoutSeconds) {
    const qint64 lease = qint64(3) * qint64(timeoutSeconds);
    return static_cast<qint32>(
        std::clamp<qint64>(lease, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max()));
}

// Adds a description, or replaces the entries the same user has under its uid. The result is the
// uid, or null for a null description or one refused by the version check, in which case the
// stored entries are untouched. An entry of another user with the same uid stays beside the new
// one.
QString DiscoveryStore::addResource(const std::shared_ptr<ResourceDescription>& desc, const QString& user,
                                    int timeoutSeconds, bool isLocal, bool checkVersion) {
    if (!desc) {
        return {};
    }
    std::lock_guard lock(mutex_);
    QString uid = desc->uid();
    // A description without a uid cannot replace anything, so the removal is skipped. The new uid
    // is written into the caller's own object, which is how the caller's later updates carry it.
    if (uid.isEmpty()) {
        uid = createUid();
        desc->setUid(uid);
    } else {
        // A version of 0 or less passes the check anyway; only a positive one gives a bound (and
        // a peer's version clamped to the smallest int must not overflow here).
        const qint32 version = desc->version();
        // The bound is one below the new version, so an equal version is refused: version 5 gives
        // 4, which removes a stored 4 (4 < 4 is false) but not a stored 5 (4 < 5).
        const int bound = checkVersion && version > 0 ? version - 1 : kNoVersionBound;
        if (!removeResource(uid, user, bound)) {
            return {};
        }
    }
    auto entry = std::make_shared<ResourceContainer>();
    entry->setRes(desc);
    entry->setIsLocal(isLocal);
    entry->setDurationSeconds(leaseForTimeout(timeoutSeconds));
    entry->setUserID(user);
    // Watched before its uid is read for the file: a change from here on makes the file anew.
    entry->res()->watchUid();
    descrList_.append(entry);
    file(entry);
    log_->debugMessage(
        kRegistered.arg(uid, QString::number(descrList_.size())),
        "-[DiscoveryStore addResource:fromUser:withTimeoutInSeconds:isLocal:andCheckVersion:]");
    return uid;
}

// Removes the user's entries with this uid. With a version of 0 or more, a stored entry of a
// higher version refuses the whole removal. True means that nothing stood in the way, also when no
// entry was found; addResource relies on that for a first registration.
bool DiscoveryStore::removeResource(const QString& uid, const QString& user, int version) {
    if (uid.isEmpty()) {
        return false;
    }
    std::lock_guard lock(mutex_);
    log_->infoMessage(kUnregister.arg(uid), "-[DiscoveryStore removeResource:fromUser:withVersion:]");
    // Positions are collected first, so a refusal at a later entry leaves the earlier ones in
    // place.
    QList<qsizetype> marked;
    for (qsizetype i = 0; i < descrList_.size(); ++i) {
        const auto& entry = descrList_.at(i);
        const std::shared_ptr<ResourceDescription> res = entry->res();
        const QString owner = entry->userID();
        // Null names are ruled out before the comparison, since a null owner would equal an empty
        // user name.
        if (!res || res->uid() != uid || user.isNull() || owner.isNull() || owner != user) {
            continue;
        }
        if (version >= 0 && version < res->version()) {
            return false;
        }
        marked.append(i);
    }
    // From the back, so the remaining positions stay right: with 2 and 5 marked, removing 5 first
    // does not move 2. The index entry goes first, while the container surely still exists.
    for (auto it = marked.crbegin(); it != marked.crend(); ++it) {
        forget(*descrList_.at(*it));
        descrList_.removeAt(*it);
    }
    log_->debugMessage(kDidUnregister.arg(1), "-[DiscoveryStore removeResource:fromUser:withVersion:]");
    return true;
}

bool DiscoveryStore::removeResource(const QString& uid, const QString& user) {
    return removeResource(uid, user, kNoVersionBound);
}

// Gives the descriptions that match at least one template, in the order they were added, each
// entry once. Null templates are skipped, and without a template left the result is empty.
ResourceDescriptionList
DiscoveryStore::getMultipleMatchingResources(const ResourceDescriptionList& templates,
                                             int /*timeout: the store answers at once*/, bool onlyLocal) {
    static constexpr const char* kFunction =
        "-[DiscoveryStore getMultipleMatchingResources:timeout:onlyLocal:]";
    std::lock_guard lock(mutex_);
    // The messages are built only for a logger that writes them: a resolution asks twice.
    const bool informing = log_->isEnabled(TavLogger::kLevelInfo);
    if (informing) {
        log_->infoMessage(kGetMatching.arg(descrList_.size()), kFunction);
    }
    const bool tracing = log_->isEnabled(kTraceLevel);
    // A template that names one uid exactly is compared by that uid first: the other entries are
    // passed over without running its expression, and an entry of that uid is matched against the
    // rest of the template.
    struct Prepared {
        std::shared_ptr<ResourceDescription> request;
        std::optional<QString> uid;
    };
    std::vector<Prepared> prepared;
    prepared.reserve(std::size_t(templates.size()));
    for (const auto& request : templates) {
        if (!request) {
            continue;
        }
        Prepared p{request, DescriptionMatcher::exactValueOf(request->uid())};
        if (p.uid) {
            // The uid is cleared on a copy, so the caller's request keeps its own.
            p.request = request->copy();
            p.request->setUid(QString());
        }
        prepared.push_back(std::move(p));
    }
    ResourceDescriptionList result;
    const auto answer = [&](const std::shared_ptr<ResourceContainer>& entry) {
        const bool local = entry->isLocal();
        if (tracing) {
            log_->traceMessage(kCheckOne.arg(int(local)).arg(int(onlyLocal)), kFunction);
        }
        if (onlyLocal && !local) {
            return;
        }
        const std::shared_ptr<ResourceDescription> res = entry->res();
        if (!res) {
            return;
        }
        if (tracing) {
            log_->traceMessage(kCompareWith.arg(res->uid()), kFunction);
        }
        // The uid is compared here also for entries taken from the file, which holds the uid
        // each had when filed.
        std::optional<QString> uid;
        // The exact form of the entry's uid is worked out at the first template that needs it and
        // kept for the rest of the templates.
        for (const auto& [request, exactUid] : prepared) {
            if (exactUid) {
                if (!uid) {
                    uid = DescriptionMatcher::exactForm(res->uid());
                }
                if (*uid != *exactUid) {
                    continue;
                }
            }
            if (DescriptionMatcher::matchesRequest(*request, *res)) {
                if (tracing) {
                    log_->traceMessage(kYesAdd, kFunction);
                }
                result.append(res);
                // Leaving at the first match keeps an entry that fits two templates from being
                // listed twice.
                return;
            }
        }
    };
    // When every template names one uid, only the entries filed under those uids can answer; a
    // trace walks every entry, as it says.
    std::vector<QString> exactUids;
    // One template without an exact uid could match an entry under any uid, so the collected uids
    // are dropped and the whole list is walked.
    for (const auto& p : prepared) {
        if (!p.uid) {
            exactUids.clear();
            break;
        }
        exactUids.push_back(*p.uid);
    }
    if (!exactUids.empty() && !tracing) {
        refileIfOutdated();
        for (const auto& entry : filedUnder(exactUids)) {
            answer(entry);
        }
    } else {
        for (const auto& entry : std::as_const(descrList_)) {
            answer(entry);
        }
    }
    if (informing) {
        log_->infoMessage(kReturnMatching.arg(result.size()), kFunction);
    }
    return result;
}

ResourceDescriptionList
DiscoveryStore::getMatchingResources(const std::shared_ptr<ResourceDescription>& request, int timeout,
                                     bool onlyLocal) {
    return getMultipleMatchingResources(ResourceDescriptionList{request}, timeout, onlyLocal);
}

// Asks for this very object, not for an equal description: the index narrows the search to its
// uid, then the pointers are compared.
bool DiscoveryStore::holds(const std::shared_ptr<ResourceDescription>& desc) {
    if (!desc) {
        return false;
    }
    std::lock_guard lock(mutex_);
    refileIfOutdated();
    const auto bucket = byUid_.constFind(DescriptionMatcher::exactForm(desc->uid()));
    return bucket != byUid_.constEnd() &&
           std::any_of(bucket->begin(), bucket->end(), [&desc](const Filed& f) { return f.entry->res() == desc; });
}

bool DiscoveryStore::unregisterAllResourcesFromUser(const QString& user) {
    if (user.isEmpty()) {
        return false;
    }
    log_->infoMessage(kUnregisterAll.arg(user), "-[DiscoveryStore unregisterAllResourcesFromUser:]");
    std::lock_guard lock(mutex_);
    // The test also takes the entry out of the index before the list lets go of it, so both stay
    // in step within one pass.
    const qsizetype removed = descrList_.removeIf([&](const std::shared_ptr<ResourceContainer>& e) {
        if (e->userID() != user) {
            return false;
        }
        forget(*e);
        return true;
    });
    return removed > 0;
}

bool DiscoveryStore::unregisterAllResourcesFromAllUsersExcept(const QString& user) {
    if (user.isEmpty()) {
        return false;
    }
    log_->infoMessage(kUnregisterAllExcept.arg(user),
                      "-[DiscoveryStore unregisterAllResourcesFromAllUsersExcept:]");
    std::lock_guard lock(mutex_);
    const qsizetype removed = descrList_.removeIf([&](const std::shared_ptr<ResourceContainer>& e) {
        const QString owner = e->userID();
        // An entry without an owner belongs to nobody, so it is removed along with those of the
        // other users.
        if (!owner.isNull() && owner == user) {
            return false;
        }
        forget(*e);
        return true;
    });
    return removed > 0;
}

// The list returned is a copy that can be walked without the lock, but its containers are the
// store's own and may change meanwhile.
QList<std::shared_ptr<ResourceContainer>> DiscoveryStore::getAllResourceContainers() const {
    std::lock_guard lock(mutex_);
    return descrList_;
}

// The lease is tested before it is reduced, so an entry goes at the check after the one that used
// it up. With a delay of 60, a lease of 180 falls to 120, 60 and 0 in three checks and the entry
// is removed at the fourth.
void DiscoveryStore::checkStore(platform::Timer*) {
    std::lock_guard lock(mutex_);
    descrList_.removeIf([this](const std::shared_ptr<ResourceContainer>& entry) {
        const qint32 lease = entry->durationSeconds();
        if (lease < 1) {
            forget(*entry);
            return true;
        }
        // lease >= 1 and the delay is positive: no overflow.
        entry->setDurationSeconds(lease - _cleanerDelay);
        return false;
    });
}

void DiscoveryStore::file(const std::shared_ptr<ResourceContainer>& entry) {
    const std::shared_ptr<ResourceDescription> res = entry->res();
    // An entry without a description answers nothing; one given later counts as a change.
    if (!res) {
        return;
    }
    const QString uid = DescriptionMatcher::exactForm(res->uid());
    // Ranks only grow. Filing anew walks the list in order, so the entries get new ranks but keep
    // their order among themselves.
    byUid_[uid].push_back(Filed{nextRank_++, entry});
    // The uid used for filing is kept because the description's uid may be another by the time the
    // entry is forgotten. The key is a bare address, so the entry must be forgotten before its
    // container is freed.
    filedAs_.insert(entry.get(), uid);
}

void DiscoveryStore::forget(const ResourceContainer& entry) {
    const auto filed = filedAs_.constFind(&entry);
    // An entry filed without a description has no index record, so there is nothing to undo.
    if (filed == filedAs_.constEnd()) {
        return;
    }
    const auto bucket = byUid_.find(*filed);
    if (bucket != byUid_.end()) {
        std::erase_if(*bucket, [&entry](const Filed& f) { return f.entry.get() == &entry; });
        if (bucket->empty()) {
            byUid_.erase(bucket);
        }
    }
    // Erased last, because the bucket look-up above reads the uid through this iterator.
    filedAs_.erase(filed);
}

void DiscoveryStore::refileIfOutdated() {
    // Read before the uids are: a change made while they are read is seen at the next look-up.
    const quint64 changes = ResourceDescription::watchedUidChanges();
    // The count is shared by the watched descriptions of all stores, so a change in another store
    // also causes a rebuild here, which costs time but gives the same answers.
    if (changes == uidChangesFiled_) {
        return;
    }
    uidChangesFiled_ = changes;
    byUid_.clear();
    filedAs_.clear();
    for (const auto& entry : std::as_const(descrList_)) {
        file(entry);
    }
}

std::vector<std::shared_ptr<ResourceContainer>> DiscoveryStore::filedUnder(const std::vector<QString>& uids) const {
    std::vector<Filed> found;
    for (const QString& uid : uids) {
        const auto bucket = byUid_.constFind(uid);
        if (bucket != byUid_.constEnd()) {
            found.insert(found.end(), bucket->begin(), bucket->end());
        }
    }
    // Several buckets joined are out of order: ranks 1, 4 under one uid and 2 under another come
    // as 1, 4, 2. Sorting restores the order of adding, and also brings together the repeats that
    // arise when two templates name the same uid, as unique needs. A single bucket is already in
    // order.
    if (uids.size() > 1) {
        std::sort(found.begin(), found.end(), [](const Filed& a, const Filed& b) { return a.rank < b.rank; });
        found.erase(std::unique(found.begin(), found.end(),
                                [](const Filed& a, const Filed& b) { return a.rank == b.rank; }),
                    found.end());
    }
    std::vector<std::shared_ptr<ResourceContainer>> entries;
    entries.reserve(found.size());
    for (auto& f : found) {
        entries.push_back(std::move(f.entry));
    }
    return entries;
}

QString DiscoveryStore::createUid() {
    // The counter is shared between stores that each have their own lock, which is why it is
    // atomic. The first uid made, if in "UserStore", is "uid_UserStore_ST_1"; the next one in
    // another store ends in 2.
    const QString uid = kUidFormat.arg(instanceId_, QString::number(++uidCounter));
    log_->infoMessage(kNewUid.arg(uid), "-[DiscoveryStore(private) createUid]");
    return uid;
}

bool DiscoveryStore::isTheUser(const QString&, const ResourceDescription&) {
    log_->errorMessage(kNotOwner, "-[DiscoveryStore(private) isTheUser:ownerOf:]");
    return true;
}

} // namespace tavmesh
