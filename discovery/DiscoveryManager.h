#pragma once

#include "core/LoggableObject.h"
#include "core/ServiceRegistry.h"
#include "discovery/LocalDiscoveryClient.h"
#include "discovery/RemoteDiscoveryClient.h"
#include "discovery/ResourceDescription.h"

#include <QString>
#include <QStringList>
#include <atomic>
#include <memory>
#include <optional>

namespace tavmesh {

// The front of resource discovery: registration, update, discovery and removal of descriptions over
// a scope, a bit set of where the work is done: 1 the local network, 2 the remote repository, 4 the
// in-process store of the named store id. The operations without a store id work on "UserStore".
//
// Threads: each operation runs on its caller's thread and blocks it while the local network is
// waited for (the caller's loop runs meanwhile) and while a repository request is under way. No
// lock of its own; the stores lock themselves; the class lock serialises making and tearing down
// the shared manager and guards the list of added store ids.
class DiscoveryManager : public LoggableObject, public DiscoveryManagerBase {
public:
    static constexpr int kScopeLocalNetwork = 1;
    static constexpr int kScopeRemote = 2;
    static constexpr int kScopeStore = 4;
    static constexpr const char* kUserStore = "UserStore";
    static constexpr int kUserStoreCleanerDelay = 60;
    static constexpr int kMinWait = 1;
    static constexpr int kMaxWait = 60;

    static std::shared_ptr<DiscoveryManager> instance();
    // Made with the arguments when there is no shared manager yet.
    static std::shared_ptr<DiscoveryManager> instanceWithStoreOnly(bool storeOnly, bool withUserStore);
    static void terminateInstance();
    // The facade's discovery manager as this class, or null.
    static std::shared_ptr<DiscoveryManager> fromFacade();

    // Store-only: no clients; otherwise a local-network client (whose reader starts now) and a
    // repository client without address.
    explicit DiscoveryManager(bool storeOnly);
    // With the given clients (either may be null), for tests.
    DiscoveryManager(std::shared_ptr<LocalDiscoveryClient> local, std::shared_ptr<RemoteDiscoveryClient> remote);
    ~DiscoveryManager() override;

    void setRemoteRepositoryURL(const QString& url) override;
    // Taken only when 1 to 7.
    void setDefaultDiscoveryScope(int scope) override;
    int defaultDiscoveryScope() const { return defaultDiscoveryScope_.load(); }
    // False when the id was added before (it stays added even when no store resulted).
    static bool addStoreWithID(const QString& storeId, int cleanerDelaySeconds);

    // Operations on a named store. The uid, a list, or nothing (null, false) on failure.
    virtual QString registerInStore(const QString& storeId, const std::shared_ptr<ResourceDescription>& resource,
                                    int timeoutInSeconds, bool isLocal);
    virtual QString registerInStore(const QString& storeId, const std::shared_ptr<ResourceDescription>& resource,
                                    int timeoutInSeconds, int scope, bool isLocal);
    QString updateInStore(const QString& storeId, const std::shared_ptr<ResourceDescription>& resource,
                          int timeoutInSeconds, bool isLocal);
    QString updateInStore(const QString& storeId, const std::shared_ptr<ResourceDescription>& resource,
                          int timeoutInSeconds, int scope, bool isLocal);
    QString addInStore(const QString& storeId, const std::shared_ptr<ResourceDescription>& resource,
                       int timeoutInSeconds, int scope, bool isLocal, bool update);

    std::optional<ResourceDescriptionList>
    discoverInStoreAllResources(const QString& storeId, const std::shared_ptr<ResourceDescription>& request,
                                int timeoutInSeconds);
    virtual std::optional<ResourceDescriptionList>
    discoverInStoreAllResources(const QString& storeId, const std::shared_ptr<ResourceDescription>& request,
                                int timeoutInSeconds, int scope);
    std::optional<ResourceDescriptionList> discoverInStoreAllResources(const QString& storeId,
                                                                       const ResourceDescriptionList& requests,
                                                                       int timeoutInSeconds);
    virtual std::optional<ResourceDescriptionList>
    discoverInStoreAllResources(const QString& storeId, const ResourceDescriptionList& requests,
                                int timeoutInSeconds, int scope);
    std::optional<ResourceDescriptionList>
    discoverInStoreResource(const QString& storeId, const std::shared_ptr<ResourceDescription>& request,
                            int minResults, int timeoutInSeconds);
    std::optional<ResourceDescriptionList>
    discoverInStoreResource(const QString& storeId, const std::shared_ptr<ResourceDescription>& request,
                            int minResults, int timeoutInSeconds, int scope);
    std::optional<ResourceDescriptionList> discoverInStoreResource(const QString& storeId,
                                                                   const ResourceDescriptionList& requests,
                                                                   int minResults, int timeoutInSeconds);
    virtual std::optional<ResourceDescriptionList>
    discoverInStoreResource(const QString& storeId, const ResourceDescriptionList& requests, int minResults,
                            int timeoutInSeconds, int scope);

    bool unregisterInStoreAllResourcesFromUser(const QString& storeId, const QString& user);
    bool unregisterInStoreAllResourcesFromUser(const QString& storeId, const QString& user, int scope);
    bool unregisterInStoreResourceWithUID(const QString& storeId, const QString& uid);
    virtual bool unregisterInStoreResourceWithUID(const QString& storeId, const QString& uid, int scope);

    // The same on "UserStore".
    QString registerResource(const std::shared_ptr<ResourceDescription>& resource, int timeoutInSeconds,
                             bool isLocal);
    QString registerResource(const std::shared_ptr<ResourceDescription>& resource, int timeoutInSeconds, int scope,
                             bool isLocal);
    QString updateResource(const std::shared_ptr<ResourceDescription>& resource, int timeoutInSeconds, bool isLocal);
    QString updateResource(const std::shared_ptr<ResourceDescription>& resource, int timeoutInSeconds, int scope,
                           bool isLocal);
    std::optional<ResourceDescriptionList> discoverAllResources(const std::shared_ptr<ResourceDescription>& request,
                                                                int timeoutInSeconds);
    std::optional<ResourceDescriptionList> discoverAllResources(const std::shared_ptr<ResourceDescription>& request,
                                                                int timeoutInSeconds, int scope);
    std::optional<ResourceDescriptionList> discoverAllResources(const ResourceDescriptionList& requests,
                                                                int timeoutInSeconds);
    std::optional<ResourceDescriptionList> discoverAllResources(const ResourceDescriptionList& requests,
                                                                int timeoutInSeconds, int scope);
    std::optional<ResourceDescriptionList> discoverResource(const std::shared_ptr<ResourceDescription>& request,
                                                            int minResults, int timeoutInSeconds);
    std::optional<ResourceDescriptionList> discoverResource(const std::shared_ptr<ResourceDescription>& request,
                                                            int minResults, int timeoutInSeconds, int scope);
    std::optional<ResourceDescriptionList> discoverResource(const ResourceDescriptionList& requests, int minResults,
                                                            int timeoutInSeconds);
    std::optional<ResourceDescriptionList> discoverResource(const ResourceDescriptionList& requests, int minResults,
                                                            int timeoutInSeconds, int scope);
    bool unregisterAllResourcesFromUser(const QString& user);
    bool unregisterAllResourcesFromUser(const QString& user, int scope);
    bool unregisterResourceWithUID(const QString& uid);
    bool unregisterResourceWithUID(const QString& uid, int scope);

    const std::shared_ptr<LocalDiscoveryClient>& netLocal() const { return netLocal_; }
    const std::shared_ptr<RemoteDiscoveryClient>& netRemote() const { return netRemote_; }

    // The store ids added so far (for checks).
    static QStringList addedStoreIds();

private:
    QString createUid();
    static int clampedWait(int seconds);

    const std::shared_ptr<LocalDiscoveryClient> netLocal_;
    const std::shared_ptr<RemoteDiscoveryClient> netRemote_;
    std::atomic<int> defaultDiscoveryScope_{0};
};

inline const bool kDiscoveryManagerProvided = ServiceRegistry<DiscoveryHooks>::provide(
    {[] { return std::shared_ptr<DiscoveryManagerBase>(DiscoveryManager::instance()); },
     &DiscoveryManager::terminateInstance});

} // namespace tavmesh
