#pragma once

#include "platform/runloop/RunLoop.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>

class QSocketNotifier;

namespace tavmesh::platform {

// Watches the reachability of an IPv4 address pair over rtnetlink: whenever the system reports a
// change that may concern the pair (an address of the source added or removed, a link going up
// or down), a change notification is posted on the run loop the watcher was started on, and every
// observer gets it there with the watcher. A watcher never answers a status.
//
// Threads: `start` on the loop's own thread; `stop`, `postChangeNotification` and the observer
// registry from any thread. Locks: the watcher's mutex and the observer registry's, both leaves,
// never held while an observer runs.
class ReachabilityWatcher : public std::enable_shared_from_this<ReachabilityWatcher> {
public:
    using Observer = std::function<void(const std::shared_ptr<ReachabilityWatcher>&)>;

    // Null when the system gives no rtnetlink socket.
    static std::shared_ptr<ReachabilityWatcher> createWithAddressPair(const sockaddr_in& source,
                                                                      const sockaddr_in& destination);
    // A watcher over the pair, marked as a local-network watcher; null when the system makes none.
    static std::shared_ptr<ReachabilityWatcher> reachabilityWithSourceAddress(const sockaddr_in& source,
                                                                              const sockaddr_in& destination);
    // The local-network watcher from the dotted source (the unspecified address when the text is
    // not one) to 169.254.0.0, ports 0.
    static std::shared_ptr<ReachabilityWatcher> reachabilityForLocalWiFiFromSource(const QString& source);

    ~ReachabilityWatcher();
    ReachabilityWatcher(const ReachabilityWatcher&) = delete;
    ReachabilityWatcher& operator=(const ReachabilityWatcher&) = delete;

    // Schedules the watcher on the calling thread's run loop; false when it was started or stopped
    // before, or the thread serves no loop.
    bool start();
    // Unschedules the watcher from the loop it was started on, whatever thread calls; no
    // notification is delivered afterwards.
    void stop();
    // Posts the change notification on the watcher's loop (what a reported change does).
    void postChangeNotification();

    bool isLocalNetwork() const;
    void setLocalNetwork(bool localNetwork);
    const sockaddr_in& source() const { return source_; }
    const sockaddr_in& destination() const { return destination_; }

    // Observers of every watcher's change notification; removing an unknown id does nothing.
    static int addObserver(Observer observer);
    static void removeObserver(int id);

    // Whether a buffer of rtnetlink messages holds a change for a watcher of that source (in
    // network order; INADDR_ANY: any source).
    static bool concerns(const QByteArray& messages, in_addr_t source);

private:
    ReachabilityWatcher(int descriptor, const sockaddr_in& source, const sockaddr_in& destination);
    void readMessages();
    static void notifyObservers(const std::shared_ptr<ReachabilityWatcher>& watcher);

    const sockaddr_in source_;
    const sockaddr_in destination_;

    mutable std::mutex mutex_;
    int descriptor_;
    bool started_ = false;
    bool stopped_ = false;
    bool localNetwork_ = false;
    std::shared_ptr<RunLoop> loop_;
    // Lives on loop_'s thread and is deleted there.
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace tavmesh::platform
