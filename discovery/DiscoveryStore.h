#pragma once

#include "core/TavLogger.h"
#include "discovery/ResourceContainer.h"
#include "discovery/ResourceDescription.h"

#include <QHash>
#include <QList>
#include <QString>
#include <memory>
#include <mutex>
#include <vector>

namespace tavmesh {

namespace platform {
class Timer;
}

// The in-process store of leased resource descriptions, one per store id, answering discovery
// requests with the description matching language. A cleaner on the main run loop lowers each
// lease and drops expired entries. Every operation on the entries runs under the store's lock.
class DiscoveryStore : public std::enable_shared_from_this<DiscoveryStore> {
public:
    // The store of that id, made when missing if the id is present and the delay at least 1.
    static std::shared_ptr<DiscoveryStore> instanceOf(const QString& storeId, int cleanerDelaySeconds);
    // Look-up only.
    static std::shared_ptr<DiscoveryStore> instanceOf(const QString& storeId);
    // Terminates and forgets every store.
    static void terminateInstance();

    // A store with its cleaner scheduled (first tick 1 s from now, then every delay). The
    // cleaner keeps the store alive until terminate().
    static std::shared_ptr<DiscoveryStore> create(const QString& storeId, int cleanerDelaySeconds);
    ~DiscoveryStore();
    DiscoveryStore(const DiscoveryStore&) = delete;
    DiscoveryStore& operator=(const DiscoveryStore&) = delete;

    // The description's uid (made and written into it when empty), or null when refused.
    QString addResource(const std::shared_ptr<ResourceDescription>& desc, const QString& user,
                        int timeoutSeconds, bool isLocal, bool checkVersion);
    // Removes the user's entries of that uid; false for an empty uid or when a stored version
    // is above a version bound of 0 or more (then nothing is removed).
    bool removeResource(const QString& uid, const QString& user, int version);
    bool removeResource(const QString& uid, const QString& user);
    // The stored descriptions themselves (shared) that answer any of the templates, each once.
    ResourceDescriptionList getMultipleMatchingResources(const ResourceDescriptionList& templates,
                                                         int timeout, bool onlyLocal);
    ResourceDescriptionList getMatchingResources(const std::shared_ptr<ResourceDescription>& request,
                                                 int timeout, bool onlyLocal);
    // Whether the description is one this store holds (the object itself, as its answers give it).
    bool holds(const std::shared_ptr<ResourceDescription>& desc);
    bool unregisterAllResourcesFromUser(const QString& user);
    bool unregisterAllResourcesFromAllUsersExcept(const QString& user);
    QList<std::shared_ptr<ResourceContainer>> getAllResourceContainers() const;

    // One cleaner tick.
    void checkStore(platform::Timer* timer);
    // Stops the cleaner.
    void terminate();

    QString instanceId() const { return instanceId_; }
    int cleanerDelay() const { return _cleanerDelay; }

    // Lease of an entry: three times the time-out, in 64 bits, clamped to the 32-bit range.
    static qint32 leaseForTimeout(int timeoutSeconds);

private:
    DiscoveryStore(const QString& storeId, int cleanerDelaySeconds);

    // An entry as filed by the exact form of its uid, with its rank in the list's order.
    struct Filed {
        quint64 rank;
        std::shared_ptr<ResourceContainer> entry;
    };

    QString createUid();
    bool isTheUser(const QString& user, const ResourceDescription& desc);
    // The file by uid, under the lock: every entry is added with file() and taken out with
    // forget(); refile() makes it anew when a watched uid changed since it was made.
    void file(const std::shared_ptr<ResourceContainer>& entry);
    void forget(const ResourceContainer& entry);
    void refileIfOutdated();
    // The entries filed under any of the uids, in the list's order, each once.
    std::vector<std::shared_ptr<ResourceContainer>> filedUnder(const std::vector<QString>& uids) const;

    mutable std::recursive_mutex mutex_;
    QList<std::shared_ptr<ResourceContainer>> descrList_;
    QHash<QString, std::vector<Filed>> byUid_;
    QHash<const ResourceContainer*, QString> filedAs_;
    quint64 nextRank_ = 0;
    quint64 uidChangesFiled_ = 0;
    const QString instanceId_;
    std::shared_ptr<TavLogger> log_;
    std::shared_ptr<platform::Timer> checkStore_;
    const int _cleanerDelay;
};

} // namespace tavmesh
