#pragma once

#include "core/LoggableObject.h"
#include "core/ServiceRegistry.h"
#include "discovery/NetAddress.h"
#include "discovery/NetChangeListener.h"

#include <QHash>
#include <QMap>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tavmesh {

namespace platform {
class ReachabilityWatcher;
class Thread;
class Timer;
} // namespace platform

// The network interface monitor: keeps the IPv4 interfaces that are up, tells its listeners when
// interfaces come up, go down or change address, and answers address questions. It learns of
// changes from a 10 s poll and from a reachability watcher per interface address.
//
// Threads: the monitor runs on its own thread, "network monitor", made by whoever first asks for
// the monitor: the probe and the first interface list at creation, the poll timer, the watchers it
// starts itself and the checks they prompt. A watcher started through startReachability() from
// another thread notifies on that thread, and its check runs there. Queries, listeners and
// termination: any thread. Locks (docs/threads.md): the class lock around creation and
// termination; the current-list lock (recursive) for a whole check, listener calls and probe
// included; the listener-list lock (recursive), always taken after the current-list lock; the
// watcher map's mutex, a leaf.
class NetInfoManager : public LoggableObject,
                       public NetInfoManagerBase,
                       public std::enable_shared_from_this<NetInfoManager> {
public:
    static constexpr std::chrono::seconds kPollPeriod{10};
    static constexpr std::chrono::seconds kFirstPoll{1};
    // Longest time instance() waits for a new monitor's first list (the probe takes up to 3 s).
    static constexpr std::chrono::seconds kCreationWait{30};

    // Made on the first call, without the facade; waits until it holds its first list.
    static std::shared_ptr<NetInfoManager> instance();
    static void terminateInstance();
    // The facade's monitor as this class, or null.
    static std::shared_ptr<NetInfoManager> fromFacade();

    ~NetInfoManager() override;

    // Appends the listener (held until it is removed or the monitor ends), then tells it
    // interfaceUp() with the current list, also when that list is empty.
    void addNetChangeListener(const std::shared_ptr<NetChangeListener>& listener);
    // Removes every registration of the listener.
    void removeNetChangeListener(const std::shared_ptr<NetChangeListener>& listener);

    NetAddressInfoList getNetworkAddressesAsNetInfo() const;
    QStringList getNetworkAddressesAsString() const;
    // Read afresh, loopback left out.
    QStringList getBroadcastAddressesAsString() const;
    QMap<QString, QString> getIpAndBroadcastAddressesAsString() const;
    QString getBroadcastAddressForAddress(const QString& address) const;

    // Starts a watcher from that source on the calling thread's run loop, in place of any kept under
    // the same text; null is ignored.
    void startReachability(const QString& address);
    void stopReachability(const QString& address);
    // The watcher kept under the text, or null.
    std::shared_ptr<platform::ReachabilityWatcher> reachabilityFor(const QString& address) const;

    bool doLoop() const { return doLoop_; }

private:
    NetInfoManager();
    // On the monitor's thread.
    void init();
    void initReachability();
    void checkTimer();
    void networkChanged(const std::shared_ptr<platform::ReachabilityWatcher>& watcher);
    // Under the current-list lock; each answers whether it told the listeners something.
    bool checkChange(const NetAddressInfoList& fresh);
    bool checkUp(const NetAddressInfoList& fresh, bool activateInternetConnection);
    bool checkDown(const NetAddressInfoList& fresh);
    void callbackChange(const NetAddressInfoList& changed);
    void callbackUp(const NetAddressInfoList& up);
    void callbackDown(const NetAddressInfoList& down);
    // A watcher the monitor starts itself goes on the monitor's own thread.
    void startOwnReachability(const QString& address);
    void terminate();

    std::atomic<bool> doLoop_{false};
    std::shared_ptr<platform::Timer> checkTimer_;
    mutable std::recursive_mutex callbacksMutex_;
    QList<std::shared_ptr<NetChangeListener>> callbacks;
    mutable std::recursive_mutex currentIpSetMutex_;
    NetAddressInfoList currentIpSet;
    const NetAddress netAddress;
    mutable std::mutex reachabilitiesMutex_;
    QHash<QString, std::shared_ptr<platform::ReachabilityWatcher>> reachabilities;
    int observerId_ = 0;
    bool terminated_ = false; // under the current-list lock

    std::mutex initMutex_;
    std::condition_variable initDone_;
    bool initialised_ = false;

    // Last: stopped before the rest goes.
    std::unique_ptr<platform::Thread> thread_;
};

inline const bool kNetInfoManagerProvided = ServiceRegistry<NetInfoHooks>::provide(
    {[] { return std::shared_ptr<NetInfoManagerBase>(NetInfoManager::instance()); },
     &NetInfoManager::terminateInstance});

} // namespace tavmesh
