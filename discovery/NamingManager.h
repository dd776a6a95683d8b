#pragma once

#include "core/LoggableObject.h"
#include "core/ServiceRegistry.h"
#include "discovery/NamingInterface.h"
#include "discovery/ResourceDescription.h"

#include <QList>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace tavmesh {

class DiscoveryManager;

namespace platform {
class Thread;
class Timer;
} // namespace platform

// The naming service: a registration is an "address" resource in the in-process store
// "NamingStore" (and in the repository when the endpoint has a proxy address), stored through the
// discovery manager; a resolution is a discovery of such resources over the naming scope, whose
// finds are kept in the store for later resolutions (the cache).
//
// Threads: registration, resolution and unregistration on the callers' threads; the renewal passes
// on the "naming renewal" thread (first pass 1 s after the service is made, each later one 20 s
// after the previous one ended). Locks: the class lock around making and ending the service; the
// renewal-list lock (recursive) around every change of the list and its snapshot. Neither is held
// while the discovery manager is called.
class NamingManager : public LoggableObject,
                      public NamingInterface,
                      public NamingManagerBase,
                      public std::enable_shared_from_this<NamingManager> {
public:
    static constexpr const char* kNamingStore = "NamingStore";
    static constexpr int kStoreCleanerDelay = 20;
    static constexpr const char* kResourceType = "address";
    static constexpr int kLoopTimeout = 60;
    static constexpr int kCacheTimeout = 600;
    static constexpr int kCacheLookupTimeout = 1;

    // When the renewal passes run.
    struct Timing {
        std::chrono::milliseconds firstPass{1000};
        // From the end of one pass to the start of the next.
        std::chrono::milliseconds period{20000};
    };
    // Seconds since 1970, the version of the records made.
    using Clock = std::function<double()>;

    // The service, made on the first call while the facade is started (nothing otherwise, and
    // nothing while the facade stops).
    static std::shared_ptr<NamingManager> instance();
    // Ends the renewal (its thread is joined); registrations lapse with their leases.
    static void terminateInstance();
    // The facade's naming manager as this class, or null.
    static std::shared_ptr<NamingManager> fromFacade();

    // A service over that discovery manager (null: every registration fails, nothing resolves),
    // its renewal thread started. instance() makes it with the facade's manager and scope.
    static std::shared_ptr<NamingManager> create(std::shared_ptr<DiscoveryManager> discMgr, int namingScope);
    static std::shared_ptr<NamingManager> create(std::shared_ptr<DiscoveryManager> discMgr, int namingScope,
                                                 Timing timing, Clock clock);
    ~NamingManager() override;

    // Taken only when 1 to 7.
    void setNamingScope(int scope) override;
    int namingScope() const { return defaultNamingScope_.load(); }

    void setRemoteRepository(const QString& repository) override;
    bool registerDestinationSingleWithTAVRUL(const std::shared_ptr<TAVURL>& tavurl,
                                             const std::optional<QStringList>& addresses, int port,
                                             const QString& proxyAddress, int timeout) override;
    bool registerMappingLoopWithTAVURL(const std::shared_ptr<TAVURL>& tavurl,
                                       const std::optional<QStringList>& addresses, int port,
                                       const QString& proxyAddress) override;
    bool unregisterDestination(const std::shared_ptr<TAVURL>& tavurl) override;
    ResolvInfoList solveDestination(const std::shared_ptr<TAVURL>& destination, int timeout, bool useCache) override;
    ResolvInfoList solveDestinations(const QList<std::shared_ptr<TAVURL>>& destinations, int timeout,
                                     bool useCache) override;

    bool isConcurrent() const { return true; }
    bool isExecuting() const { return executing_.load(); }
    bool isFinished() const { return finished_.load(); }
    // The registrations being renewed (copies).
    ResolvInfoList loopVector() const;

    // The naming resource of an address, or null when the list is missing or the text is no address.
    static std::shared_ptr<ResourceDescription>
    createNamingResourceWithTAVURL(const QString& tavurl, const std::optional<QStringList>& addresses, int port,
                                   const QString& proxy);

private:
    NamingManager(std::shared_ptr<DiscoveryManager> discMgr, int namingScope, Timing timing, Clock clock);

    void startMappingLoop();
    void mappingLoop();
    // After a pass renewed a record that left the list meanwhile.
    void restoreAfterRenewal(const QString& tavurlText);
    // The scope of a valid registration request, or nothing (with the error line).
    std::optional<int> registrationScope(const std::shared_ptr<TAVURL>& tavurl,
                                         const std::optional<QStringList>& addresses, int port,
                                         const QString& proxyAddress, const char* function);
    void removeFromLoop(const QString& tavurlText, bool logRemoval);
    bool inLoop(const std::shared_ptr<ResolvInfo>& record) const;
    // Ends the renewal and joins its thread (unless called on it).
    void terminate();

    ResourceDescriptionList discoverTAVURLsFromFilters(const QList<std::shared_ptr<TAVURL>>& destinations,
                                                       int timeout, int scope);
    ResourceDescriptionList discoverTAVURLs(const std::shared_ptr<TAVURL>& destination, int timeout, int scope);
    void cache(const std::shared_ptr<ResourceDescription>& resource);
    static QStringList getIPAddressesFromDescription(const ResourceDescription& description);
    static int getPortFromDescription(const ResourceDescription& description);
    static QString getProxyAddressFromDescription(const ResourceDescription& description);
    static QString getTavurlFromDescription(const ResourceDescription& description);
    std::shared_ptr<ResolvInfo> infoWithTavurl(const QString& tavurl, const std::optional<QStringList>& addresses,
                                               int port, const QString& proxyAddress);
    double now() const;

    const std::shared_ptr<DiscoveryManager> discMgr_;
    const Timing timing_;
    const Clock clock_;
    std::atomic<int> defaultNamingScope_;
    std::atomic<bool> executing_{false};
    std::atomic<bool> finished_{false};

    mutable std::recursive_mutex loopMutex_;
    ResolvInfoList loopVector_;

    std::shared_ptr<platform::Timer> mappingTimer_; // naming thread only
    // Last: joined before the rest goes.
    std::unique_ptr<platform::Thread> thread_;
};

inline const bool kNamingManagerProvided = ServiceRegistry<NamingHooks>::provide(
    {[] { return std::shared_ptr<NamingManagerBase>(NamingManager::instance()); },
     &NamingManager::terminateInstance});

} // namespace tavmesh
