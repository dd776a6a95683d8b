#include "communication/AdaptationManager.h"

#include "communication/CommunicationManager.h"
#include "core/FacadeService.h"
#include "core/Tavmesh.h"
#include "platform/net/UrlConnection.h"
#include "platform/runloop/Thread.h"

namespace tavmesh {

namespace {

constexpr auto kClassName = "AdaptationManager";
constexpr auto kCheckFunction = "-[AdaptationManager(ProtectedAdaptationManager) checkRunLoop]";
constexpr auto kStartCheckLine = "Start check connection to adapt %1";
constexpr auto kCheckLine = "Check connection to adapt %1";

std::recursive_mutex& classMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

std::shared_ptr<AdaptationManager>& sharedInstance() {
    static std::shared_ptr<AdaptationManager> instance;
    return instance;
}

} // namespace

std::shared_ptr<AdaptationManager> AdaptationManager::instance() {
    std::lock_guard lock(classMutex());
    if (!Tavmesh::isStarted() || Tavmesh::isStopping()) {
        return nullptr;
    }
    if (!sharedInstance()) {
        const auto communication = CommunicationManager::fromFacade();
        sharedInstance() = create(AdaptationEnvironment::standard());
        sharedInstance()->_commMng = communication;
    }
    return sharedInstance();
}

std::shared_ptr<AdaptationManager> AdaptationManager::fromFacade() {
    return facadeService<AdaptationManager>(&Tavmesh::adaptationManager);
}

void AdaptationManager::terminateInstance() {
    std::shared_ptr<AdaptationManager> ending;
    {
        std::lock_guard lock(classMutex());
        ending = std::move(sharedInstance());
    }
    // Outside the class lock: the end waits for a pass, whose actions may ask for the instance.
    if (ending) {
        ending->terminate();
    }
}

std::shared_ptr<AdaptationManager> AdaptationManager::create(AdaptationEnvironment environment) {
    std::shared_ptr<AdaptationManager> manager(new AdaptationManager(std::move(environment)));
    manager->start();
    return manager;
}

AdaptationManager::AdaptationManager(AdaptationEnvironment environment)
    : LoggableObject(QString::fromLatin1(kClassName)), environment_(std::move(environment)) {}

AdaptationManager::~AdaptationManager() {
    // The monitor holds its listeners: a manager going away has left it (or never joined it).
    _isStrated = false;
    if (thread_) {
        thread_->cancel();
        if (platform::Thread::current() != thread_.get()) {
            thread_->join();
        }
    }
}

void AdaptationManager::start() {
    _isStrated = true;
    // The monitor tells the new listener of the current interfaces at once; without a timer yet
    // that check only logs.
    if (environment_.listen) {
        environment_.listen(shared_from_this());
    }
    std::weak_ptr<AdaptationManager> weak = weak_from_this();
    thread_ = std::make_unique<platform::Thread>(QString::fromLatin1(kThreadName), [weak] {
        if (auto self = weak.lock()) {
            self->startTimerThread();
        }
        platform::Thread::current()->runUntilCancelled();
        if (auto self = weak.lock()) {
            // The timer belongs to this thread's loop: it goes with it.
            std::lock_guard lock(self->timerMutex_);
            self->_timer.reset();
        }
    });
    thread_->start();
}

void AdaptationManager::startTimerThread() {
    std::weak_ptr<AdaptationManager> weak = weak_from_this();
    std::unique_ptr<AdaptationTimer> timer = environment_.makeTimer([weak] {
        if (auto self = weak.lock()) {
            self->adpatationPerformer();
        }
    });
    timer->park();
    {
        std::lock_guard lock(timerMutex_);
        _timer = std::move(timer);
    }
    // Actions queued before the timer existed.
    check(Due::AtOnce);
}

void AdaptationManager::addAction(const std::shared_ptr<AdaptationAction>& action) {
    if (!action) {
        return;
    }
    {
        std::lock_guard lock(queueMutex_);
        _receiversToStart.append(action);
    }
    check(Due::AtOnce);
}

void AdaptationManager::interfaceDown(const NetAddressInfoList&) {
    checkRunLoop();
}

void AdaptationManager::interfaceUp(const NetAddressInfoList&) {
    checkRunLoop();
}

void AdaptationManager::interfaceChange(const NetAddressInfoList&) {
    checkRunLoop();
}

int AdaptationManager::pendingActions() const {
    std::lock_guard lock(queueMutex_);
    return int(_receiversToStart.size());
}

bool AdaptationManager::checkConnection() const {
    return environment_.addresses && !environment_.addresses().isEmpty();
}

void AdaptationManager::checkRunLoop() {
    check(Due::Soon);
}

bool AdaptationManager::inBurst() const {
    if (passesBegun_ < quint64(kBurstPasses)) {
        return false;
    }
    // The oldest of the last kBurstPasses beginnings.
    return _timer->now() - passBeginnings_[passesBegun_ % kBurstPasses] < kBurstWindow;
}

void AdaptationManager::check(Due due) {
    // Taken before anything is read: a check that read older state than one already applied
    // must not undo it (a parking read before an interface came up, applied after its arming).
    const quint64 ticket = ++checkTickets_;
    const int queued = pendingActions();
    log()->debugMessage(QString::fromLatin1(kStartCheckLine).arg(queued), kCheckFunction);
    // Before the timer lock: the monitor holds its own locks while it tells its listeners.
    const bool connected = checkConnection();
    std::lock_guard lock(timerMutex_);
    if (!_timer || ticket < appliedTicket_) {
        return;
    }
    appliedTicket_ = ticket;
    log()->debugMessage(QString::fromLatin1(kCheckLine).arg(queued), kCheckFunction);
    ++checks_;
    if (connected && queued > 0 && _isStrated) {
        _doAdaptation = true;
        // A queued action needs no wait for more events to gather: its pass runs once the thread
        // is free.
        armedDelay_ = due == Due::AtOnce && !inBurst() ? std::chrono::milliseconds::zero() : kFirstTry;
        _timer->fireAfter(armedDelay_);
    } else {
        _doAdaptation = false;
        _timer->park();
    }
}

void AdaptationManager::adpatationPerformer() {
    // An action waits on a server in a nested run of this thread's loop, where the timer may fire
    // again: the pass under way runs what that one would have, after it.
    if (inPass_) {
        passWanted_ = true;
        return;
    }
    inPass_ = true;
    passWanted_ = false;
    struct PassEnd {
        bool& inPass;
        ~PassEnd() { inPass = false; }
    } passEnd{inPass_};
    quint64 checksAtStart = 0;
    {
        std::lock_guard lock(timerMutex_);
        if (_timer) {
            _timer->park();
            passBeginnings_[passesBegun_ % kBurstPasses] = _timer->now();
            ++passesBegun_;
        }
        checksAtStart = checks_;
    }
    QList<std::shared_ptr<AdaptationAction>> snapshot;
    {
        std::lock_guard lock(queueMutex_);
        snapshot = _receiversToStart;
    }
    // Outside the queue lock: an action may take long (servlet requests) and may queue another.
    QList<std::shared_ptr<AdaptationAction>> done;
    for (const auto& action : snapshot) {
        if (!_isStrated) {
            return;
        }
        if (action->execute()) {
            done.append(action);
        }
    }
    int left = 0;
    {
        std::lock_guard lock(queueMutex_);
        for (const auto& action : done) {
            _receiversToStart.removeOne(action);
        }
        left = int(_receiversToStart.size());
    }
    std::lock_guard lock(timerMutex_);
    // A check during the pass has decided already (a new action is due), unless its firing came
    // while the pass ran and was left to it: that pass follows after the check's own delay.
    if (!_timer || (checks_ != checksAtStart && !passWanted_)) {
        return;
    }
    if (_doAdaptation && left > 0 && _isStrated) {
        _timer->fireAfter(passWanted_ ? armedDelay_ : kRetry);
    } else {
        _timer->park();
    }
}

std::shared_ptr<platform::RunLoop> AdaptationManager::runLoop() const {
    return thread_ ? thread_->runLoop() : nullptr;
}

void AdaptationManager::terminate() {
    std::lock_guard once(terminateMutex_);
    if (!_isStrated.exchange(false)) {
        return;
    }
    {
        std::lock_guard lock(timerMutex_);
        _doAdaptation = false;
        if (_timer) {
            _timer->park();
        }
    }
    if (environment_.unlisten) {
        environment_.unlisten(shared_from_this());
    }
    if (thread_) {
        // A pass waiting on a server ends at once: what the thread serves fails now.
        thread_->runLoop()->post([] { platform::UrlConnection::failAllOnCurrentThread(); });
        thread_->cancel();
        if (platform::Thread::current() != thread_.get()) {
            thread_->join();
        }
    }
    std::lock_guard lock(queueMutex_);
    _receiversToStart.clear();
}

} // namespace tavmesh
