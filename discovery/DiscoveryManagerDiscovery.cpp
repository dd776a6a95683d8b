// The discovery operations of DiscoveryManager: every result, or results up to a minimum, over the
// store, the local network and the repository.
#include "discovery/DiscoveryManager.h"

#include "discovery/DiscoveryStore.h"
#include "discovery/DiscoveryUtils.h"

namespace tavmesh {

namespace {

const QString kNoRequest = QStringLiteral("Manager : no request return null");
const QString kNoRequestMin = QStringLiteral("no request return null");
const QString kFoundStore = QStringLiteral(" - found SD results nb (store) %1");
const QString kFoundLocal = QStringLiteral(" - found SD results nb (net local) %1");
const QString kFoundRemote = QStringLiteral(" - found SD results nb (net remote) %1");
const QString kTotal = QStringLiteral("Manager : total nb results %1");
const QString kResult = QStringLiteral("    - res %1 : %2 of name %3 and type %4");

constexpr auto kAllFunction = "-[DiscoveryManager(ProtectedDiscoveryManager) "
                              "discoverInStore:AllResourcesWithDescriptions:timeoutInSeconds:scope:]";
constexpr auto kAllOneFunction = "-[DiscoveryManager(ProtectedDiscoveryManager) "
                                 "discoverInStore:AllResourcesWithDescription:timeoutInSeconds:scope:]";
constexpr auto kMinFunction = "-[DiscoveryManager(ProtectedDiscoveryManager) "
                              "discoverInStore:ResourceWithDescriptions:minResults:timeoutInSeconds:scope:]";
constexpr auto kMinOneFunction = "-[DiscoveryManager(ProtectedDiscoveryManager) "
                                 "discoverInStore:ResourceWithDescription:minResults:timeoutInSeconds:scope:]";
constexpr auto kPublicAllFunction = "-[DiscoveryManager discoverAllResourcesWithDescription:timeoutInSeconds:scope:]";
constexpr auto kPublicMinFunction =
    "-[DiscoveryManager discoverResourceWithDescription:minResults:timeoutInSeconds:scope:]";

// An absent list counts as 0, so the messages can treat a source that gave no list like one that
// found nothing.
qsizetype sizeOf(const std::optional<ResourceDescriptionList>& list) {
    return list ? list->size() : 0;
}

// The count goes into the message only for a logger that writes it: a resolution from the cache
// passes here twice.
void logCount(TavLogger& log, int level, const QString& format, qsizetype count, const char* function) {
    if (log.isEnabled(level)) {
        // Only the trace level has its own branch; whatever other level is passed in is written as
        // debug, once the check above has found that level enabled.
        if (level == TavLogger::kLevelTrace) {
            log.traceMessage(format.arg(count), function);
        } else {
            log.debugMessage(format.arg(count), function);
        }
    }
}

QString userStore() {
    return QString::fromLatin1(DiscoveryManager::kUserStore);
}

} // namespace

// Asks each source whose bit is set in the scope, however many results the earlier ones gave, and
// merges the answers. A scope of 5 is 4 + 1: the store and the local network are asked and the
// repository is left out; a scope of 0 asks none. A client that is null is passed over as if its
// bit were not set, so a manager without clients can be called with the same scopes.
std::optional<ResourceDescriptionList>
DiscoveryManager::discoverInStoreAllResources(const QString& storeId, const ResourceDescriptionList& requests,
                                              int timeoutInSeconds, int scope) {
    // One bounded wait serves the whole call. The store accepts it but answers at once, and the
    // repository call takes no wait, so it matters to the network step only.
    const int wait = clampedWait(timeoutInSeconds);
    std::optional<ResourceDescriptionList> fromStore;
    if ((scope & kScopeStore) != 0) {
        // The look-up by id alone does not make a store. For an id without one fromStore stays
        // absent, which differs from the empty list of a store that has no match.
        if (const auto store = DiscoveryStore::instanceOf(storeId)) {
            // The last argument is onlyLocal: with false, entries registered with isLocal false
            // are answered too.
            fromStore = store->getMultipleMatchingResources(requests, wait, false);
            logCount(*log(), TavLogger::kLevelTrace, kFoundStore, fromStore->size(), kAllFunction);
        }
    }
    std::optional<ResourceDescriptionList> fromLocal;
    if ((scope & kScopeLocalNetwork) != 0 && netLocal_) {
        fromLocal = netLocal_->discoverInStore(storeId, requests, wait);
        logCount(*log(), TavLogger::kLevelTrace, kFoundLocal, fromLocal->size(), kAllFunction);
    }
    // The store and network answers are merged before the repository is asked, so its results are
    // then compared with both in one further merge.
    auto merged = DiscoveryUtils::removeDescriptionDuplicatesBetween(fromStore, fromLocal);
    if ((scope & kScopeRemote) != 0 && netRemote_) {
        const auto fromRemote = netRemote_->discoverInStore(storeId, requests);
        logCount(*log(), TavLogger::kLevelTrace, kFoundRemote, sizeOf(fromRemote), kAllFunction);
        merged = DiscoveryUtils::removeDescriptionDuplicatesBetween(merged, fromRemote);
    }
    logCount(*log(), TavLogger::kLevelDebug, kTotal, sizeOf(merged), kAllFunction);
    return merged;
}

// Works through the same sources in the same order, but goes on to the next one only while fewer
// than minResults are in hand. The minimum decides when to stop asking and is not a cap: a store
// that answers 10 for a minimum of 3 has all 10 passed on to the merge. Fewer than the minimum can
// come back when the sources in the scope have no more.
std::optional<ResourceDescriptionList>
DiscoveryManager::discoverInStoreResource(const QString& storeId, const ResourceDescriptionList& requests,
                                          int minResults, int timeoutInSeconds, int scope) {
    const int wait = clampedWait(timeoutInSeconds);
    std::optional<ResourceDescriptionList> fromStore;
    if ((scope & kScopeStore) != 0) {
        if (const auto store = DiscoveryStore::instanceOf(storeId)) {
            fromStore = store->getMultipleMatchingResources(requests, wait, false);
            logCount(*log(), TavLogger::kLevelTrace, kFoundStore, fromStore->size(), kMinFunction);
        }
    }
    std::optional<ResourceDescriptionList> fromLocal;
    // With minResults 0 an empty answer from an existing store is already enough (0 < 0 is false),
    // while an absent one still sends the request to the network.
    if ((scope & kScopeLocalNetwork) != 0 && netLocal_ && (!fromStore || fromStore->size() < minResults)) {
        // The full minimum is passed, not what is still lacking, because the network may find
        // again what the store gave.
        fromLocal = netLocal_->discoverInStore(storeId, requests, minResults, wait);
        logCount(*log(), TavLogger::kLevelTrace, kFoundLocal, fromLocal->size(), kMinFunction);
    }
    auto merged = DiscoveryUtils::removeDescriptionDuplicatesBetween(fromStore, fromLocal);
    // Counted after the merge, so a repeated result does not help to reach the minimum. With
    // minResults 3, 2 from the store and 2 from the network of which one falls away leave 3, and
    // the repository is not asked; with minResults 4 it is.
    if ((scope & kScopeRemote) != 0 && netRemote_ && (!merged || merged->size() < minResults)) {
        const auto fromRemote = netRemote_->discoverInStore(storeId, requests);
        logCount(*log(), TavLogger::kLevelTrace, kFoundRemote, sizeOf(fromRemote), kMinFunction);
        merged = DiscoveryUtils::removeDescriptionDuplicatesBetween(merged, fromRemote);
    }
    logCount(*log(), TavLogger::kLevelDebug, kTotal, sizeOf(merged), kMinFunction);
    // The level is checked once around the loop, so that no message is put together for each
    // result when tracing is off.
    if (merged && log()->isEnabled(TavLogger::kLevelTrace)) {
        for (qsizetype i = 0; i < merged->size(); ++i) {
            const auto& res = merged->at(i);
            // The index fills %1 first; the three texts then go in together in one call, so a name
            // that itself contains something like "%4" is not taken for a place to fill.
            log()->traceMessage(kResult.arg(i).arg(res->uid(), res->resName(), res->resType()), kMinFunction);
        }
    }
    return merged;
}

// The overloads without a scope read the default scope at the moment of the call. A later
// setDefaultDiscoveryScope affects the next call, not one under way.
std::optional<ResourceDescriptionList>
DiscoveryManager::discoverInStoreAllResources(const QString& storeId, const std::shared_ptr<ResourceDescription>& request,
                                              int timeoutInSeconds) {
    return discoverInStoreAllResources(storeId, request, timeoutInSeconds, defaultDiscoveryScope());
}

std::optional<ResourceDescriptionList>
DiscoveryManager::discoverInStoreAllResources(const QString& storeId, const std::shared_ptr<ResourceDescription>& request,
                                              int timeoutInSeconds, int scope) {
    // A null description is refused with an absent result, so a caller can tell a missing request
    // from an empty list of matches.
    if (!request) {
        log()->errorMessage(kNoRequest, kAllOneFunction);
        return std::nullopt;
    }
    // The single description becomes a list of one and takes the virtual list overload, so a
    // subclass that overrides that one is reached from here as well.
    return discoverInStoreAllResources(storeId, ResourceDescriptionList{request}, timeoutInSeconds, scope);
}

std::optional<ResourceDescriptionList>
DiscoveryManager::discoverInStoreAllResources(const QString& storeId, const ResourceDescriptionList& requests,
                                              int timeoutInSeconds) {
    return discoverInStoreAllResources(storeId, requests, timeoutInSeconds, defaultDiscoveryScope());
}

std::optional<ResourceDescriptionList>
DiscoveryManager::discoverInStoreResource(const QString& storeId, const std::shared_ptr<ResourceDescription>& request,
                                          int minResults, int timeoutInSeconds) {
    return discoverInStoreResource(storeId, request, minResults, timeoutInSeconds, defaultDiscoveryScope());
}

// The null check comes before the scope and the minimum are looked at, so no source is asked for a
// null description even when minResults is 0.
std::optional<ResourceDescriptionList>
DiscoveryManager::discoverInStoreResource(const QString& storeId, const std::shared_ptr<ResourceDescription>& request,
                                          int minResults, int timeoutInSeconds, int scope) {
    if (!request) {
        log()->errorMessage(kNoRequestMin, kMinOneFunction);
        return std::nullopt;
    }
    return discoverInStoreResource(storeId, ResourceDescriptionList{request}, minResults, timeoutInSeconds, scope);
}

std::optional<ResourceDescriptionList> DiscoveryManager::discoverInStoreResource(const QString& storeId,
                                                                                 const ResourceDescriptionList& requests,
                                                                                 int minResults, int timeoutInSeconds) {
    return discoverInStoreResource(storeId, requests, minResults, timeoutInSeconds, defaultDiscoveryScope());
}

std::optional<ResourceDescriptionList>
DiscoveryManager::discoverAllResources(const std::shared_ptr<ResourceDescription>& request, int timeoutInSeconds) {
    return discoverAllResources(request, timeoutInSeconds, defaultDiscoveryScope());
}

std::optional<ResourceDescriptionList>
DiscoveryManager::discoverAllResources(const std::shared_ptr<ResourceDescription>& request, int timeoutInSeconds,
                                       int scope) {
    // Checked here as well as in the overload with a store id, because the call below goes
    // straight to the list overload and would pass by that check. The error also names the
    // function the caller used.
    if (!request) {
        log()->errorMessage(kNoRequest, kPublicAllFunction);
        return std::nullopt;
    }
    // An override of the virtual overload for a single description and a store id is not called on
    // this path; only the list overload is.
    return discoverInStoreAllResources(userStore(), ResourceDescriptionList{request}, timeoutInSeconds, scope);
}

std::optional<ResourceDescriptionList> DiscoveryManager::discoverAllResources(const ResourceDescriptionList& requests,
                                                                              int timeoutInSeconds) {
    return discoverAllResources(requests, timeoutInSeconds, defaultDiscoveryScope());
}

// The list is passed on as given, without a look at its elements; a null element is skipped by the
// store when it prepares its templates.
std::optional<ResourceDescriptionList> DiscoveryManager::discoverAllResources(const ResourceDescriptionList& requests,
                                                                              int timeoutInSeconds, int scope) {
    return discoverInStoreAllResources(userStore(), requests, timeoutInSeconds, scope);
}

std::optional<ResourceDescriptionList>
DiscoveryManager::discoverResource(const std::shared_ptr<ResourceDescription>& request, int minResults,
                                   int timeoutInSeconds) {
    return discoverResource(request, minResults, timeoutInSeconds, defaultDiscoveryScope());
}

std::optional<ResourceDescriptionList>
DiscoveryManager::discoverResource(const std::shared_ptr<ResourceDescription>& request, int minResults,
                                   int timeoutInSeconds, int scope) {
    // The same order as in discoverAllResources: refuse null under this function's own name, then
    // wrap the description for the list overload.
    if (!request) {
        log()->errorMessage(kNoRequestMin, kPublicMinFunction);
        return std::nullopt;
    }
    return discoverInStoreResource(userStore(), ResourceDescriptionList{request}, minResults, timeoutInSeconds, scope);
}

std::optional<ResourceDescriptionList> DiscoveryManager::discoverResource(const ResourceDescriptionList& requests,
                                                                          int minResults, int timeoutInSeconds) {
    return discoverResource(requests, minResults, timeoutInSeconds, defaultDiscoveryScope());
}

// Both public list forms end here, so a search on "UserStore" follows the same stopping rule as
// one on a named store.
std::optional<ResourceDescriptionList> DiscoveryManager::discoverResource(const ResourceDescriptionList& requests,
                                                                          int minResults, int timeoutInSeconds,
                                                                          int scope) {
    return discoverInStoreResource(userStore(), requests, minResults, timeoutInSeconds, scope);
}

} // namespace tavmesh
