/*
 * Registers, updates and unregisters resource descriptions in the places chosen by the bits of a
 * scope: a local store, the local network and a remote repository. Calls without a store id or a
 * scope fill in kUserStore or the default scope, and registrations and updates go through
 * addInStore(), which asks the store first and the network clients after it. The shared instance
 * and the list of added store ids sit behind one class-wide lock. instanceWithStoreOnly() makes
 * the instance on demand; after terminateInstance() the next request makes a new one.
 */
#include "discovery/DiscoveryManager.h"

#include "core/FacadeService.h"
#include "core/Tavmesh.h"
#include "discovery/DiscoveryStore.h"
#include "discovery/NetDiscoveryLocal.h"
#include "discovery/NetDiscoveryRemote.h"
#include "discovery/ReferenceClock.h"

#include <limits>
#include <mutex>

namespace tavmesh {

namespace {

const QString kClassName = QStringLiteral("DiscoveryManager");
const QString kUidPrefix = QStringLiteral("uid_");
const QString kNewUid = QStringLiteral("new uid generated for resource %1");
const QString kRegisteredLocal = QStringLiteral("registered resource with id %1 on the local network");
const QString kRegisteredRemote = QStringLiteral("registered resource with id %1 on the remote repository");
const QString kUnregistering = QStringLiteral("Unregistering resource %1");
const QString kInvalidUid = QStringLiteral("Invalid UID parameter");
const QString kNoStore = QStringLiteral("local discovery store not initialized");
const QString kNoRemote = QStringLiteral("netRemote not initialized");
const QString kVersionAtMaximum = QStringLiteral("resource %1 has the highest version already: not updated");
const QString kUnregisteringAll = QStringLiteral("Unregistering ALL");

constexpr auto kAddFunction =
    "-[DiscoveryManager(ProtectedDiscoveryManager) addInStore:Resource:timeoutInSeconds:scope:isLocal:andUpdate:]";
constexpr auto kUpdateFunction = "-[DiscoveryManager updateInStore:Resource:timeoutInSeconds:scope:isLocal:]";
constexpr auto kUidFunction = "-[DiscoveryManager(private) createUid]";
constexpr auto kUnregisterFunction =
    "-[DiscoveryManager(ProtectedDiscoveryManager) unregisterInStore:ResourceWithUID:fromScope:]";
constexpr auto kUnregisterAllFunction =
    "-[DiscoveryManager(ProtectedDiscoveryManager) unregisterInStore:AllResourcesFromUser:atScope:]";

// State shared by the static methods. The mutex is recursive because instanceWithStoreOnly() calls
// addStoreWithID() while holding it, and that method locks it again; a plain mutex would deadlock
// there.
struct ClassState {
    std::recursive_mutex lock;
    std::shared_ptr<DiscoveryManager> instance;
    QStringList addedStoreIds;
};

// Built on the first call, which the language makes thread-safe, so it exists whenever a static
// method needs it, whatever the order of static initialisation.
ClassState& classState() {
    static ClassState s;
    return s;
}

// The login name the store files registrations under.
QString userLogin() {
    // Without an authentication manager the login is null, and the store is still called with it.
    const auto manager = Tavmesh::instance()->authenticationManager();
    return manager ? manager->userLogin() : QString();
}

} // namespace

std::shared_ptr<DiscoveryManager> DiscoveryManager::instance() {
    return instanceWithStoreOnly(false, true);
}

// Both arguments count only for the call that makes the instance; later callers get the existing
// one whatever they pass.
std::shared_ptr<DiscoveryManager> DiscoveryManager::instanceWithStoreOnly(bool storeOnly, bool withUserStore) {
    ClassState& s = classState();
    std::lock_guard lock(s.lock);
    if (!s.instance) {
        s.instance = std::make_shared<DiscoveryManager>(storeOnly);
        // Ids left over from a terminated instance would make addStoreWithID() return false
        // without making the store, so the list is emptied before the user store is added.
        s.addedStoreIds.clear();
        if (withUserStore) {
            addStoreWithID(QString::fromLatin1(kUserStore), kUserStoreCleanerDelay);
        }
    }
    return s.instance;
}

void DiscoveryManager::terminateInstance() {
    ClassState& s = classState();
    std::lock_guard lock(s.lock);
    if (!s.instance) {
        return;
    }
    // The network client is stopped explicitly because callers may still hold the manager: the
    // reset below drops only the reference kept here, and the object lives until the last one
    // goes. It is stopped before the stores are terminated.
    if (s.instance->netLocal_) {
        s.instance->netLocal_->terminate();
    }
    DiscoveryStore::terminateInstance();
    s.instance.reset();
}

std::shared_ptr<DiscoveryManager> DiscoveryManager::fromFacade() {
    return facadeService<DiscoveryManager>(&Tavmesh::discoveryManager);
}

// A store-only manager has two null clients, which is why the methods below test a client before
// calling it.
DiscoveryManager::DiscoveryManager(bool storeOnly)
    : DiscoveryManager(storeOnly ? nullptr : NetDiscoveryLocal::create(),
                       storeOnly ? nullptr : std::make_shared<NetDiscoveryRemote>()) {}

DiscoveryManager::DiscoveryManager(std::shared_ptr<LocalDiscoveryClient> local,
                                   std::shared_ptr<RemoteDiscoveryClient> remote)
    : LoggableObject(kClassName), netLocal_(std::move(local)), netRemote_(std::move(remote)) {}

DiscoveryManager::~DiscoveryManager() = default;

void DiscoveryManager::setRemoteRepositoryURL(const QString& url) {
    // An empty address is ignored rather than passed on, so it cannot clear one set earlier.
    if (!url.isEmpty() && netRemote_) {
        netRemote_->setRemoteRepositoryURL(url);
    }
}

void DiscoveryManager::setDefaultDiscoveryScope(int scope) {
    // A value outside 1 to 7, such as 0 or 8, leaves the former default in place without any
    // error.
    if (scope >= 1 && scope <= 7) {
        defaultDiscoveryScope_ = scope;
    }
}

// True only for the first addition of an id whose store could be had. An id already in the list
// gives false, and its store is then neither looked up nor given the new cleaner delay.
bool DiscoveryManager::addStoreWithID(const QString& storeId, int cleanerDelaySeconds) {
    ClassState& s = classState();
    std::lock_guard lock(s.lock);
    if (s.addedStoreIds.contains(storeId)) {
        return false;
    }
    s.addedStoreIds.append(storeId);
    return DiscoveryStore::instanceOf(storeId, cleanerDelaySeconds) != nullptr;
}

QStringList DiscoveryManager::addedStoreIds() {
    ClassState& s = classState();
    std::lock_guard lock(s.lock);
    return s.addedStoreIds;
}

QString DiscoveryManager::createUid() {
    const QString uid = kUidPrefix + ReferenceClock::uniqueSecondsText();
    log()->traceMessage(kNewUid.arg(uid), kUidFunction);
    return uid;
}

int DiscoveryManager::clampedWait(int seconds) {
    return std::clamp(seconds, kMinWait, kMaxWait);
}

// The common path of registering and updating; the update flag is handed to the store and to both
// clients. Returns the resource's uid when at least one chosen place accepted it, otherwise null.
// For example, with the store and the local network chosen, a store that accepts and a network
// that answers null still give the uid, because the store has already set done.
QString DiscoveryManager::addInStore(const QString& storeId, const std::shared_ptr<ResourceDescription>& resource,
                                     int timeoutInSeconds, int scope, bool isLocal, bool update) {
    if (!resource) {
        return {};
    }
    // The new uid is written into the caller's object and stays there even when the registration
    // fails, so a repeated call uses the same one.
    if (resource->uid().isEmpty()) {
        resource->setUid(createUid());
    }
    bool done = false;
    // A null store id skips this step only: the network clients are still called, with that null
    // id.
    if ((scope & kScopeStore) != 0 && !storeId.isNull()) {
        const auto store = DiscoveryStore::instanceOf(storeId);
        // A refusal in the store stops the registration before the network.
        if (!store || store->addResource(resource, userLogin(), timeoutInSeconds, isLocal, update).isNull()) {
            return {};
        }
        done = true;
    }
    if ((scope & kScopeLocalNetwork) != 0 && netLocal_) {
        const QString answer = netLocal_->registerInStore(storeId, resource, timeoutInSeconds, update);
        // The client's answer decides success and goes to the log; the caller gets the resource's
        // own uid. A null answer neither undoes the store's entry nor stops the remote attempt.
        if (!answer.isNull()) {
            log()->debugMessage(kRegisteredLocal.arg(answer), kAddFunction);
            done = true;
        }
    }
    if ((scope & kScopeRemote) != 0 && netRemote_) {
        const QString answer = netRemote_->registerInStore(storeId, resource, timeoutInSeconds, update);
        if (!answer.isNull()) {
            log()->debugMessage(kRegisteredRemote.arg(answer), kAddFunction);
            done = true;
        }
    }
    return done ? resource->uid() : QString();
}

QString DiscoveryManager::registerInStore(const QString& storeId, const std::shared_ptr<ResourceDescription>& resource,
                                          int timeoutInSeconds, bool isLocal) {
    return registerInStore(storeId, resource, timeoutInSeconds, defaultDiscoveryScope(), isLocal);
}

QString DiscoveryManager::registerInStore(const QString& storeId, const std::shared_ptr<ResourceDescription>& resource,
                                          int timeoutInSeconds, int scope, bool isLocal) {
    return addInStore(storeId, resource, timeoutInSeconds, scope, isLocal, false);
}

QString DiscoveryManager::updateInStore(const QString& storeId, const std::shared_ptr<ResourceDescription>& resource,
                                        int timeoutInSeconds, bool isLocal) {
    return updateInStore(storeId, resource, timeoutInSeconds, defaultDiscoveryScope(), isLocal);
}

QString DiscoveryManager::updateInStore(const QString& storeId, const std::shared_ptr<ResourceDescription>& resource,
                                        int timeoutInSeconds, int scope, bool isLocal) {
    // A null resource passes through here, and addInStore() turns it into a null result.
    if (resource) {
        // A version a peer set to the maximum has no newer one: it would wrap and go backwards.
        if (resource->version() == std::numeric_limits<qint32>::max()) {
            log()->warnMessage(kVersionAtMaximum.arg(resource->uid()), kUpdateFunction);
            return QString();
        }
        // Kept whatever the outcome: a caller that repeats a failed update sends a higher version.
        resource->setVersion(resource->version() + 1);
    }
    return addInStore(storeId, resource, timeoutInSeconds, scope, isLocal, true);
}

bool DiscoveryManager::unregisterInStoreResourceWithUID(const QString& storeId, const QString& uid) {
    return unregisterInStoreResourceWithUID(storeId, uid, defaultDiscoveryScope());
}

// Works on the store and the remote repository; the local-network bit of the scope is not looked
// at here. The result is true only when each chosen place reported success.
bool DiscoveryManager::unregisterInStoreResourceWithUID(const QString& storeId, const QString& uid, int scope) {
    log()->debugMessage(kUnregistering.arg(uid), kUnregisterFunction);
    if (uid.isEmpty()) {
        log()->traceMessage(kInvalidUid, kUnregisterFunction);
        return false;
    }
    const auto store = DiscoveryStore::instanceOf(storeId);
    if (!store) {
        log()->warnMessage(kNoStore, kUnregisterFunction);
        return false;
    }
    // Starts as true so that a place the scope leaves out does not count as a failure.
    bool removed = true;
    if ((scope & kScopeStore) != 0) {
        // The removal is made under the current login, while removing all resources takes its user
        // from the caller.
        removed = store->removeResource(uid, userLogin());
    }
    if (!netRemote_) {
        log()->warnMessage(kNoRemote, kUnregisterFunction);
        return false;
    }
    if ((scope & kScopeRemote) != 0) {
        // The remote call stands on the left of && so that it runs even when the store has
        // reported false; the other way round it would be skipped. A false from the store and a
        // true from the remote side give false.
        removed = netRemote_->unregisterInStore(storeId, uid) && removed;
    }
    return removed;
}

bool DiscoveryManager::unregisterInStoreAllResourcesFromUser(const QString& storeId, const QString& user) {
    return unregisterInStoreAllResourcesFromUser(storeId, user, defaultDiscoveryScope());
}

bool DiscoveryManager::unregisterInStoreAllResourcesFromUser(const QString& storeId, const QString& user,
                                                             int scope) {
    log()->debugMessage(kUnregisteringAll, kUnregisterAllFunction);
    // Refused before either place is asked, so a blank user never reaches the store.
    if (user.isEmpty()) {
        return false;
    }
    bool removed = true;
    if ((scope & kScopeStore) != 0) {
        if (const auto store = DiscoveryStore::instanceOf(storeId)) {
            removed = store->unregisterAllResourcesFromUser(user);
        }
    }
    // Without a remote client this step is skipped and the store's result stands alone.
    if ((scope & kScopeRemote) != 0 && netRemote_) {
        // As in the removal by uid, the remote call comes first so that a false from the store
        // cannot suppress it.
        removed = netRemote_->unregisterAllResourcesInStore(storeId) && removed;
    }
    return removed;
}

// This method and those below repeat the operations above on the store named kUserStore. The forms
// without a scope use the default one as it is at the time of the call, so a later
// setDefaultDiscoveryScope() changes where a removal looks.
QString DiscoveryManager::registerResource(const std::shared_ptr<ResourceDescription>& resource,
                                           int timeoutInSeconds, bool isLocal) {
    return registerInStore(QString::fromLatin1(kUserStore), resource, timeoutInSeconds, isLocal);
}

QString DiscoveryManager::registerResource(const std::shared_ptr<ResourceDescription>& resource,
                                           int timeoutInSeconds, int scope, bool isLocal) {
    return registerInStore(QString::fromLatin1(kUserStore), resource, timeoutInSeconds, scope, isLocal);
}

QString DiscoveryManager::updateResource(const std::shared_ptr<ResourceDescription>& resource, int timeoutInSeconds,
                                         bool isLocal) {
    return updateInStore(QString::fromLatin1(kUserStore), resource, timeoutInSeconds, isLocal);
}

QString DiscoveryManager::updateResource(const std::shared_ptr<ResourceDescription>& resource, int timeoutInSeconds,
                                         int scope, bool isLocal) {
    return updateInStore(QString::fromLatin1(kUserStore), resource, timeoutInSeconds, scope, isLocal);
}

bool DiscoveryManager::unregisterAllResourcesFromUser(const QString& user) {
    return unregisterInStoreAllResourcesFromUser(QString::fromLatin1(kUserStore), user);
}

bool DiscoveryManager::unregisterAllResourcesFromUser(const QString& user, int scope) {
    return unregisterInStoreAllResourcesFromUser(QString::fromLatin1(kUserStore), user, scope);
}

bool DiscoveryManager::unregisterResourceWithUID(const QString& uid) {
    return unregisterInStoreResourceWithUID(QString::fromLatin1(kUserStore), uid);
}

bool DiscoveryManager::unregisterResourceWithUID(const QString& uid, int scope) {
    return unregisterInStoreResourceWithUID(QString::fromLatin1(kUserStore), uid, scope);
}

} // namespace tavmesh
