/*
 * Holds a list of network interface records and compares it with fresh readings, reporting each
 * difference to listeners as a change, a loss or an arrival. A repeating timer and reachability
 * notifications both lead to such a comparison, which runs wholly under the current-list lock, so
 * checks never overlap. The held list is updated before listeners are told, and watchers are
 * started and stopped along with the addresses they belong to. Creation waits for the first
 * reading made on the monitor's own thread; termination marks the monitor as ended under the lock
 * and releases timer, watchers and thread outside it.
 */
#include "discovery/NetInfoManager.h"

#include "core/FacadeService.h"
#include "platform/net/ReachabilityWatcher.h"
#include "platform/runloop/Thread.h"
#include "platform/runloop/Timer.h"

#include <QCoreApplication>
#include <algorithm>

namespace tavmesh {

namespace {

const QString kClassName = QStringLiteral("NetInfoManager");
const QString kThreadName = QStringLiteral("network monitor");

struct ClassState {
    std::recursive_mutex lock;
    std::shared_ptr<NetInfoManager> instance;
};

// A local static is built on first use, so the state exists even if a caller runs during static
// initialisation.
ClassState& classState() {
    static ClassState s;
    return s;
}

// The first record of `to`, not yet paired, that compares to `record` as asked; -1 when none.
qsizetype partner(const NetAddressInfo& record, const NetAddressInfoList& to, const QList<bool>& paired,
                  int comparison) {
    // `paired` runs parallel to `to`. Skipping taken entries makes equal records pair off one to
    // one: two equal records on each side use up indexes 0 and 1.
    for (qsizetype j = 0; j < to.size(); ++j) {
        if (!paired.at(j) && record.compare(to.at(j)) == comparison) {
            return j;
        }
    }
    return -1;
}

bool holds(const NetAddressInfoList& list, const NetAddressInfo& record) {
    return std::any_of(list.begin(), list.end(), [&record](const NetAddressInfo& r) { return r == record; });
}

} // namespace

std::shared_ptr<NetInfoManager> NetInfoManager::instance() {
    ClassState& s = classState();
    // Held through the whole creation, so a second caller waits for the same monitor instead of
    // making another.
    std::lock_guard lock(s.lock);
    if (!s.instance) {
        std::shared_ptr<NetInfoManager> manager(new NetInfoManager());
        // What the monitor posted to its own thread (a watcher's unscheduling) is done before the
        // thread ends.
        manager->thread_ = std::make_unique<platform::Thread>(kThreadName, [] {
            platform::Thread::current()->runUntilCancelled();
            QCoreApplication::sendPostedEvents();
        });
        // What is posted to the monitor's thread may use the monitor: its destructor joins the
        // thread first.
        manager->thread_->runLoop()->post([self = manager.get()] { self->init(); });
        // Started only after init() has been queued, so the loop finds it waiting as soon as it
        // runs.
        manager->thread_->start();
        std::unique_lock wait(manager->initMutex_);
        // The predicate covers an init() that finishes before the wait begins. When the wait times
        // out the monitor is still published, and its list is filled once init() gets that far.
        manager->initDone_.wait_for(wait, kCreationWait, [&manager] { return manager->initialised_; });
        s.instance = manager;
    }
    return s.instance;
}

void NetInfoManager::terminateInstance() {
    ClassState& s = classState();
    std::lock_guard lock(s.lock);
    if (s.instance) {
        // Ended explicitly because others may still hold the monitor; reset() alone would then
        // leave its timer and thread running. A later instance() makes a new monitor.
        s.instance->terminate();
        s.instance.reset();
    }
}

std::shared_ptr<NetInfoManager> NetInfoManager::fromFacade() {
    return facadeService<NetInfoManager>(&Tavmesh::netInfoManager);
}

NetInfoManager::NetInfoManager() : LoggableObject(kClassName) {}

NetInfoManager::~NetInfoManager() {
    // Does nothing when terminateInstance() has already ended the monitor, as terminated_ is then
    // set.
    terminate();
}

void NetInfoManager::init() {
    doLoop_ = true;
    {
        std::lock_guard lock(currentIpSetMutex_);
        // Comes before the reading, so an interface that the probe brings up can already be in the
        // first list.
        netAddress.activateInternetConnection();
        currentIpSet = netAddress.getIpAddressesAsNetInfo();
        if (!terminated_) {
            // The callback holds a bare pointer to the monitor. That works because terminate()
            // invalidates the timer and joins the thread before the members go.
            checkTimer_ = platform::Timer::create(kPollPeriod, true, [this] { checkTimer(); });
            if (checkTimer_) {
                // Brings the first check forward to one second from now instead of a full
                // ten-second period.
                checkTimer_->setFireDate(platform::Timer::Clock::now() + kFirstPoll);
            }
            initReachability();
        }
    }
    {
        // Set under the mutex the creator waits with, so the notification cannot fall between its
        // test of the flag and its sleep.
        std::lock_guard lock(initMutex_);
        initialised_ = true;
    }
    initDone_.notify_all();
}

void NetInfoManager::initReachability() {
    // A weak reference keeps the observer from holding the monitor alive, and a notification that
    // comes after its end does nothing. It needs a shared owner to exist already, which instance()
    // sees to before queuing init().
    std::weak_ptr<NetInfoManager> weak = weak_from_this();
    // Registered before the watchers below are started, so their first notifications find an
    // observer.
    observerId_ = platform::ReachabilityWatcher::addObserver(
        [weak](const std::shared_ptr<platform::ReachabilityWatcher>& watcher) {
            if (auto self = weak.lock()) {
                self->networkChanged(watcher);
            }
        });
    {
        std::lock_guard lock(reachabilitiesMutex_);
        reachabilities.clear();
    }
    for (const NetAddressInfo& record : std::as_const(currentIpSet)) {
        startReachability(record.ipaddr());
    }
}

// Only marks the end and takes the resources while the lock is held. Joining under the
// current-list lock could block for good, because a check on the monitor's thread may be waiting
// for that same lock.
void NetInfoManager::terminate() {
    std::shared_ptr<platform::Timer> timer;
    int observer = 0;
    {
        std::lock_guard current(currentIpSetMutex_);
        if (terminated_) {
            return;
        }
        terminated_ = true;
        timer = std::move(checkTimer_);
        observer = std::exchange(observerId_, 0);
        currentIpSet.clear();
        std::lock_guard listeners(callbacksMutex_);
        callbacks.clear();
    }
    if (timer) {
        timer->invalidate();
    }
    if (observer != 0) {
        platform::ReachabilityWatcher::removeObserver(observer);
    }
    QHash<QString, std::shared_ptr<platform::ReachabilityWatcher>> watchers;
    {
        std::lock_guard lock(reachabilitiesMutex_);
        // Emptied under the mutex but stopped outside it: no watcher is started or stopped while
        // the map's mutex is held.
        watchers.swap(reachabilities);
    }
    for (const auto& watcher : std::as_const(watchers)) {
        watcher->stop();
    }
    // Joined here, so the monitor's thread never runs on past its monitor (nor is the monitor
    // dropped on it by a late notification).
    if (thread_) {
        thread_->cancel();
        thread_->join();
    }
}

void NetInfoManager::addNetChangeListener(const std::shared_ptr<NetChangeListener>& listener) {
    if (!listener) {
        return;
    }
    // Registration and the first interfaceUp() fall under one hold of the lock, so no check can
    // come between them: the listener gets the starting list and then each later difference, with
    // no gap. A listener added twice is called twice for each event.
    std::lock_guard current(currentIpSetMutex_);
    std::lock_guard listeners(callbacksMutex_);
    callbacks.append(listener);
    // The lock is recursive, so the listener may call back into the monitor from here; the copy
    // stays the same even if such a call alters the held list.
    const NetAddressInfoList copy = currentIpSet;
    listener->interfaceUp(copy);
}

void NetInfoManager::removeNetChangeListener(const std::shared_ptr<NetChangeListener>& listener) {
    std::lock_guard current(currentIpSetMutex_);
    std::lock_guard listeners(callbacksMutex_);
    callbacks.removeAll(listener);
}

NetAddressInfoList NetInfoManager::getNetworkAddressesAsNetInfo() const {
    std::lock_guard lock(currentIpSetMutex_);
    return currentIpSet;
}

QStringList NetInfoManager::getNetworkAddressesAsString() const {
    std::lock_guard lock(currentIpSetMutex_);
    QStringList addresses;
    for (const NetAddressInfo& record : currentIpSet) {
        addresses.append(record.ipaddr());
    }
    return addresses;
}

QStringList NetInfoManager::getBroadcastAddressesAsString() const {
    // Asks netAddress and not the held list, so between two checks the answer may already show an
    // interface that the list lacks. No lock is needed for this.
    return netAddress.getBroadcastIpAddressesAsString();
}

QMap<QString, QString> NetInfoManager::getIpAndBroadcastAddressesAsString() const {
    return netAddress.getIpAndBroadcastAddressesAsString();
}

QString NetInfoManager::getBroadcastAddressForAddress(const QString& address) const {
    return netAddress.getBroadcastAddressForAddress(address);
}

void NetInfoManager::startReachability(const QString& address) {
    if (address.isNull()) {
        return;
    }
    auto watcher = platform::ReachabilityWatcher::reachabilityForLocalWiFiFromSource(address);
    // A watcher that does not start is not kept, yet the earlier one for this address is still
    // taken out and stopped below, which leaves the address without a watcher.
    if (watcher && !watcher->start()) {
        watcher.reset();
    }
    std::shared_ptr<platform::ReachabilityWatcher> previous;
    {
        std::lock_guard lock(reachabilitiesMutex_);
        previous = reachabilities.take(address);
        if (watcher) {
            reachabilities.insert(address, watcher);
        }
    }
    if (previous) {
        previous->stop();
    }
}

void NetInfoManager::stopReachability(const QString& address) {
    std::shared_ptr<platform::ReachabilityWatcher> watcher;
    {
        std::lock_guard lock(reachabilitiesMutex_);
        // take() gives a null pointer for an address without a watcher, so stopping twice has no
        // effect.
        watcher = reachabilities.take(address);
    }
    if (watcher) {
        watcher->stop();
    }
}

std::shared_ptr<platform::ReachabilityWatcher> NetInfoManager::reachabilityFor(const QString& address) const {
    std::lock_guard lock(reachabilitiesMutex_);
    return reachabilities.value(address);
}

void NetInfoManager::startOwnReachability(const QString& address) {
    // A check can run on another thread when a watcher was started there. Starting the new watcher
    // directly would tie it to that thread's run loop, so the work is posted to the monitor's loop
    // instead.
    if (thread_ && !thread_->runLoop()->isCurrent()) {
        thread_->runLoop()->post([this, address] {
            std::lock_guard lock(currentIpSetMutex_);
            // Only for an address still up: a later check may have taken it down meanwhile.
            if (!terminated_ && std::any_of(currentIpSet.begin(), currentIpSet.end(), [&address](const NetAddressInfo& r) {
                    return r.ipaddr() == address;
                })) {
                startReachability(address);
            }
        });
        return;
    }
    startReachability(address);
}

void NetInfoManager::checkTimer() {
    std::lock_guard lock(currentIpSetMutex_);
    // The timer may fire while terminate() holds the lock; by the time this check gets it, the
    // list has been cleared and must not be filled again.
    if (terminated_) {
        return;
    }
    const NetAddressInfoList fresh = netAddress.getIpAddressesAsNetInfo();
    checkChange(fresh);
    // The poll reports changed and new addresses only; losses are found in networkChanged(), the
    // one caller of checkDown().
    checkUp(fresh, false);
}

void NetInfoManager::networkChanged(const std::shared_ptr<platform::ReachabilityWatcher>&) {
    std::lock_guard lock(currentIpSetMutex_);
    if (terminated_) {
        return;
    }
    // One reading serves all three steps, so they judge the same state. Changes go first, so the
    // later steps see the updated record instead of the old address, and losses go before arrivals
    // because checkUp() needs to know of them.
    const NetAddressInfoList fresh = netAddress.getIpAddressesAsNetInfo();
    checkChange(fresh);
    const bool lost = checkDown(fresh);
    checkUp(fresh, lost);
}

bool NetInfoManager::checkChange(const NetAddressInfoList& fresh) {
    // Exact pairs first, so that an interface with several addresses shows no change while
    // nothing changes; of the records left, the same name with another address is a change.
    QList<bool> currentPaired(currentIpSet.size(), false);
    QList<bool> freshPaired(fresh.size(), false);
    // Example: one interface name is held with addresses A and B, and the fresh list has B and C.
    // This pass pairs B with B; the next one pairs A with C and reports a single change. Without
    // this pass, A could be paired with B.
    for (qsizetype i = 0; i < currentIpSet.size(); ++i) {
        if (const qsizetype j = partner(currentIpSet.at(i), fresh, freshPaired, 0); j >= 0) {
            currentPaired[i] = freshPaired[j] = true;
        }
    }
    NetAddressInfoList changed;
    for (qsizetype i = 0; i < currentIpSet.size(); ++i) {
        if (currentPaired.at(i)) {
            continue;
        }
        const qsizetype j = partner(currentIpSet.at(i), fresh, freshPaired, NetAddressInfo::kOtherAddress);
        if (j < 0) {
            continue;
        }
        // Claims the fresh record, so a second held record of the same name cannot be moved to the
        // same address.
        freshPaired[j] = true;
        // Saved before the record is overwritten, since the old watcher is filed under the old
        // address.
        const QString previous = currentIpSet.at(i).ipaddr();
        currentIpSet[i].setIpaddr(fresh.at(j).ipaddr());
        changed.append(fresh.at(j));
        stopReachability(previous);
        startOwnReachability(fresh.at(j).ipaddr());
    }
    if (changed.isEmpty()) {
        return false;
    }
    callbackChange(changed);
    return true;
}

bool NetInfoManager::checkDown(const NetAddressInfoList& fresh) {
    NetAddressInfoList down;
    for (const NetAddressInfo& record : std::as_const(currentIpSet)) {
        if (!holds(fresh, record)) {
            down.append(record);
            stopReachability(record.ipaddr());
        }
    }
    if (down.isEmpty()) {
        return false;
    }
    // Done after the loop, because removing records while iterating over the list would invalidate
    // the iteration.
    currentIpSet.removeIf([&down](const NetAddressInfo& record) { return holds(down, record); });
    callbackDown(down);
    return true;
}

bool NetInfoManager::checkUp(const NetAddressInfoList& fresh, bool activateInternetConnection) {
    // After a lost interface has left the device without any, the probe asks for the data
    // connection again.
    if (activateInternetConnection && currentIpSet.isEmpty()) {
        // `fresh` was read before this call and is not read again, so an interface that comes up
        // through it is reported by a later check.
        netAddress.activateInternetConnection();
    }
    NetAddressInfoList up;
    for (const NetAddressInfo& record : fresh) {
        if (!holds(currentIpSet, record)) {
            // Added at once, so an equal record repeated in `fresh` is reported only once, and a
            // posted watcher start finds the address in the list.
            currentIpSet.append(record);
            up.append(record);
            startOwnReachability(record.ipaddr());
        }
    }
    if (up.isEmpty()) {
        return false;
    }
    callbackUp(up);
    return true;
}

void NetInfoManager::callbackChange(const NetAddressInfoList& changed) {
    std::lock_guard lock(callbacksMutex_);
    // A listener may add or remove listeners during its call, and the copy keeps the loop valid.
    // One removed during the round is still called in that round.
    const auto listeners = callbacks;
    for (const auto& listener : listeners) {
        listener->interfaceChange(changed);
    }
}

void NetInfoManager::callbackUp(const NetAddressInfoList& up) {
    // Held for the whole round, so a removal from another thread returns only when the round is
    // over, and the listener is not called after that.
    std::lock_guard lock(callbacksMutex_);
    const auto listeners = callbacks;
    for (const auto& listener : listeners) {
        listener->interfaceUp(up);
    }
}

void NetInfoManager::callbackDown(const NetAddressInfoList& down) {
    std::lock_guard lock(callbacksMutex_);
    const auto listeners = callbacks;
    for (const auto& listener : listeners) {
        // By now the lost records have left the held list and their watchers have been stopped, so
        // a query made from here no longer returns them.
        listener->interfaceDown(down);
    }
}

} // namespace tavmesh
