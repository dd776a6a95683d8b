#pragma once

#include "communication/AdaptationAction.h"
#include "communication/AdaptationEnvironment.h"
#include "core/LoggableObject.h"
#include "core/ServiceRegistry.h"
#include "discovery/NetChangeListener.h"

#include <QList>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

namespace tavmesh {

class CommunicationManager;

namespace platform {
class RunLoop;
class Thread;
} // namespace platform

// Retries receiver start-ups: queued actions run on the adaptation thread as soon as it is free once
// one is queued (a tenth of a second later when four passes began within the last second, so that
// a receiver failing as soon as it starts cannot spin), a tenth of a second after the network
// monitor reports a change or a caller asks for a check, then every 5 s while any is left,
// provided the device has a network address; an action that answers true is dropped.
//
// Threads: the adaptation thread ("adaptation") runs the passes and serves, from its run loop, the
// transports that the actions start there (the stream download, a long poll). addAction and the
// interface events may come from any thread. Locks (docs/threads.md): the queue mutex, held only to
// append, snapshot and remove, never while an action runs; the timer mutex, a leaf: the device's
// addresses are read before it is taken, since the monitor calls its listeners with its own locks
// held. Passes run on the adaptation thread only, so two never overlap.
class AdaptationManager : public LoggableObject,
                          public AdaptationManagerBase,
                          public NetChangeListener,
                          public std::enable_shared_from_this<AdaptationManager> {
public:
    static constexpr std::chrono::milliseconds kFirstTry{100};
    static constexpr std::chrono::milliseconds kRetry{5000};
    // Passes begun within the window beyond which a queued action waits kFirstTry.
    static constexpr int kBurstPasses = 4;
    static constexpr std::chrono::milliseconds kBurstWindow{1000};
    static constexpr const char* kThreadName = "adaptation";

    // Nothing while the facade is not started; else the manager, made on the first call.
    static std::shared_ptr<AdaptationManager> instance();
    static std::shared_ptr<AdaptationManager> fromFacade();
    // Ends the manager: it leaves the monitor, cancels what its thread serves, waits for a pass
    // under way and ends its thread; the actions left are dropped.
    static void terminateInstance();

    // A manager of its own over that environment, with its thread started (for tests).
    static std::shared_ptr<AdaptationManager> create(AdaptationEnvironment environment);
    ~AdaptationManager() override;

    void addAction(const std::shared_ptr<AdaptationAction>& action);

    void interfaceDown(const NetAddressInfoList& interfaces) override;
    void interfaceUp(const NetAddressInfoList& interfaces) override;
    void interfaceChange(const NetAddressInfoList& interfaces) override;

    // The steps of the retry, public for the tests. A check asked for from outside arms the timer
    // for kFirstTry.
    void checkRunLoop();
    bool checkConnection() const;
    void adpatationPerformer();

    bool isStarted() const { return _isStrated.load(); }
    int pendingActions() const;
    // The adaptation thread's loop.
    std::shared_ptr<platform::RunLoop> runLoop() const;
    // Ends this manager as terminateInstance() does.
    void terminate();

private:
    // When a check that finds work has the next pass run.
    enum class Due { Soon, AtOnce };

    explicit AdaptationManager(AdaptationEnvironment environment);
    void start();
    void startTimerThread();
    void check(Due due);
    // Under timerMutex_, with a timer.
    bool inBurst() const;

    const AdaptationEnvironment environment_;
    // Made with the manager when the facade hands it out; not used afterwards.
    std::shared_ptr<CommunicationManager> _commMng;
    mutable std::mutex queueMutex_;
    QList<std::shared_ptr<AdaptationAction>> _receiversToStart;
    std::atomic<bool> _isStrated{false};
    // Under timerMutex_.
    bool _doAdaptation = false;
    std::unique_ptr<AdaptationTimer> _timer;
    // Checks so far: a pass leaves the timer to a check made while it ran.
    quint64 checks_ = 0;
    // The newest check applied; tickets are drawn from checkTickets_ before a check reads anything.
    quint64 appliedTicket_ = 0;
    std::atomic<quint64> checkTickets_{0};
    // The delay of the newest arming, which a pass that its firing waited for keeps.
    std::chrono::milliseconds armedDelay_ = kFirstTry;
    // The beginnings of the last kBurstPasses passes, on the timer's clock, in a ring.
    std::array<AdaptationTimer::Clock::time_point, kBurstPasses> passBeginnings_{};
    quint64 passesBegun_ = 0;
    mutable std::mutex timerMutex_;
    // The adaptation thread's own: a pass is running, and the timer fired during it.
    bool inPass_ = false;
    bool passWanted_ = false;
    std::mutex terminateMutex_;
    std::unique_ptr<platform::Thread> thread_;
};

inline const bool kAdaptationManagerProvided = ServiceRegistry<AdaptationHooks>::provide(
    {[] { return std::shared_ptr<AdaptationManagerBase>(AdaptationManager::instance()); },
     &AdaptationManager::terminateInstance});

} // namespace tavmesh
