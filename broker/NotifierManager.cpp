// The notifier's life: its creation, its status through start, pause, resume and terminate, and the
// push receiver's reports.
#include "broker/NotifierManager.h"

#include "broker/BrokerManager.h"
#include "broker/EventNotificationListener.h"
#include "communication/AdaptationManager.h"
#include "communication/CommunicationOptions.h"
#include "communication/RestartReceiverAction.h"
#include "communication/StartReceiverAction.h"
#include "communication/TavReceiver.h"
#include "core/CommunicationMode.h"
#include "core/FileManager.h"
#include "core/Tavmesh.h"

namespace tavmesh {

namespace {

constexpr auto kClassName = "NotifierManager";
constexpr auto kInitFunction = "-[NotifierManager initForBrokerName:andWithProxy:]";
constexpr auto kStartFunction = "-[NotifierManager startWithCallback:]";
constexpr auto kStatusFunction = "-[NotifierManager newStatus:forReceiver:]";
constexpr auto kNoAddress = "Cannot make the push address of %1 on the device %2: no notification for %3";
constexpr auto kNotStarted = "No push address for %1: the notifier does not start";
constexpr auto kStatusLine = "Receiver changes his status to %1 ";

// Start-ups go to the facade's adaptation manager, which runs them while the device has a network
// address and tries them again until they succeed.
class AdaptationStartup : public NotifierReceiverStartup {
public:
    void startReceiver(const std::shared_ptr<TAVURL>& address,
                       const std::weak_ptr<ReceiverListener>& listener) override {
        if (const auto adaptation = AdaptationManager::fromFacade()) {
            adaptation->addAction(std::make_shared<StartReceiverAction>(
                address, CommunicationMode::create(CommunicationMode::kProxy),
                std::make_shared<CommunicationOptions>(), listener, false));
        }
    }
    void restartReceiver(const std::shared_ptr<TavReceiver>& receiver) override {
        if (const auto adaptation = AdaptationManager::fromFacade()) {
            adaptation->addAction(std::make_shared<RestartReceiverAction>(receiver));
        }
    }
};

} // namespace

NotifierManager::NotifierManager(std::weak_ptr<BrokerManager> manager, const QString& brokerName,
                                 std::shared_ptr<NotifierReceiverStartup> startup)
    : LoggableObject(QLatin1String(kClassName)), manager_(std::move(manager)), _brokerName(brokerName),
      startup_(std::move(startup)) {}

NotifierManager::~NotifierManager() = default;

std::shared_ptr<NotifierManager> NotifierManager::create(const std::shared_ptr<BrokerManager>& manager,
                                                         const QString& brokerName, const QString& proxy,
                                                         std::shared_ptr<NotifierReceiverStartup> startup) {
    // The receiver's transport takes the facade's proxy address.
    (void)proxy;
    if (!startup) {
        startup = std::make_shared<AdaptationStartup>();
    }
    // Shared ownership is needed from the start: queueStartup passes weak_from_this() to the
    // start-up as the receiver's listener.
    auto notifier = std::make_shared<NotifierManager>(manager, brokerName, std::move(startup));
    const auto facade = Tavmesh::instance();
    const QString login = facade->login();
    const QString device = facade->deviceID();
    notifier->userID_ = login;
    notifier->userDir_ = QLatin1String(BrokerManager::kBrokerDir) + login + QLatin1Char('/');
    // For login "ann" and broker name "news" the path ends in "ann/news/TavTopicSubscribers", so
    // each login and broker name has its own file.
    notifier->subscriberFilePath_ =
        notifier->userDir_ + brokerName + QLatin1Char('/') + QLatin1String(kSubscribersFileName);
    notifier->tavUserUrl_ = TAVURL::create(QLatin1String(kProtocol), login, device, QLatin1String(kApp),
                                           QLatin1String(kService), QLatin1String(kPathPrefix) + brokerName);
    // A missing address does not end the creation: the notifier is still returned, and
    // startWithCallback answers false for it.
    if (!notifier->tavUserUrl_) {
        // The three values go into one arg call, so a "%2" inside a login is not taken for a
        // placeholder.
        notifier->log()->errorMessage(QString::fromLatin1(kNoAddress).arg(login, device, brokerName),
                                      kInitFunction);
    }
    // Created only when missing, so an existing file keeps its content until the next subscription
    // change rewrites it.
    if (const auto files = FileManager::instance();
        files && !files->existsAppData(notifier->subscriberFilePath_)) {
        files->createFileAppData(notifier->subscriberFilePath_);
    }
    return notifier;
}

std::shared_ptr<TavReceiver> NotifierManager::notificationReceiver() const {
    // newStatus may set the pointer on another thread, so it is copied under the lock.
    std::lock_guard lock(lock_);
    return notificationReceiver_;
}

void NotifierManager::setStatusLocked(int status, bool tell) {
    // Stored before anyone is told, so a listener that asks for notificationStatus() from its
    // callback reads the new value. It may also call back into the notifier on the same thread,
    // because the lock is recursive.
    status_.store(status);
    if (!tell) {
        return;
    }
    if (const auto manager = manager_.lock()) {
        manager->setBrokerStatus(status);
    }
    if (const auto listener = callbackTopic_.lock()) {
        listener->broker(_brokerName, status);
    }
}

bool NotifierManager::startWithCallback(const std::shared_ptr<EventNotificationListener>& listener) {
    if (!tavUserUrl_) {
        log()->errorMessage(QString::fromLatin1(kNotStarted).arg(_brokerName), kStartFunction);
        return false;
    }
    std::optional<Startup> startup;
    {
        std::lock_guard lock(lock_);
        // Only a stopped notifier starts; a second start, or one with a null listener, returns
        // false and leaves the status and the current listener as they were.
        if (status_.load() != kStatusStopped || !listener) {
            return false;
        }
        // Kept as a weak pointer: the caller must keep the listener alive, or later resumes are
        // refused.
        callbackTopic_ = listener;
        // The passage through paused is told to nobody.
        setStatusLocked(kStatusPaused, false);
        // resumeLocked accepts only the paused status, hence the step through it: stopped, paused,
        // connecting, all under one hold of the lock.
        startup = resumeLocked();
    }
    if (startup) {
        queueStartup(*startup);
    }
    // True means that a start-up was handed over, not that the receiver is up; that comes later as
    // newStatus(0, receiver).
    return startup.has_value();
}

bool NotifierManager::resume() {
    std::optional<Startup> startup;
    {
        std::lock_guard lock(lock_);
        startup = resumeLocked();
    }
    if (startup) {
        queueStartup(*startup);
    }
    return startup.has_value();
}

std::optional<NotifierManager::Startup> NotifierManager::resumeLocked() {
    if (status_.load() != kStatusPaused || callbackTopic_.expired()) {
        return std::nullopt;
    }
    // Leaving paused here, under the lock, lets only one of two concurrent resumes queue a
    // start-up; the other finds connecting and gets nothing.
    setStatusLocked(kStatusConnecting, true);
    {
        // The snapshot is taken before the start-up is queued, so the catch-up that follows
        // reaches back over the time spent connecting.
        std::lock_guard maps(mapsMutex_);
        createEventSnapshotLocked();
    }
    // Copied under the lock for use after its release; it is null until a first start-up has
    // succeeded.
    return Startup{notificationReceiver_};
}

// Handed over with no lock of the notifier held: the start-ups' queue lock comes first.
void NotifierManager::queueStartup(const Startup& startup) {
    if (startup.receiver) {
        startup_->restartReceiver(startup.receiver);
    } else {
        startup_->startReceiver(tavUserUrl_, weak_from_this());
    }
}

bool NotifierManager::pause() {
    std::shared_ptr<TavReceiver> receiver;
    {
        std::lock_guard lock(lock_);
        // Only a running notifier pauses: while it is connecting, the call returns false and the
        // queued start-up goes on.
        if (status_.load() != kStatusRunning) {
            return false;
        }
        receiver = notificationReceiver_;
    }
    // A non-zero result means the receiver did not stop, so the status stays running and the
    // caller gets false.
    if (receiver && receiver->stopReceiver() != 0) {
        return false;
    }
    std::lock_guard lock(lock_);
    // Checked again because the lock was free during the stop: if terminate ran meanwhile, writing
    // paused would overwrite stopped and let resume bring the notifier back.
    if (status_.load() != kStatusRunning) {
        return false;
    }
    setStatusLocked(kStatusPaused, true);
    return true;
}

void NotifierManager::terminate() {
    std::shared_ptr<TavReceiver> receiver;
    {
        std::lock_guard lock(lock_);
        receiver = notificationReceiver_;
        // Set before the receiver is stopped, so a report caused by that stop finds the status
        // stopped in newStatus and queues no restart.
        setStatusLocked(kStatusStopped, true);
        // These pushes have not yet moved their topics' last-pulled times, which offer does, so
        // dropping them leaves those times unchanged.
        heldPushes_.clear();
    }
    // Kept: a later start restarts the same receiver.
    if (receiver) {
        receiver->stopReceiver();
    }
}

bool NotifierManager::receiverAcceptConnectionfromTAVURL(const std::shared_ptr<TavReceiver>& receiver,
                                                         const QString& fromTAVURL) {
    (void)receiver;
    (void)fromTAVURL;
    return true;
}

// Decides under the lock and acts after its release: stopping a receiver, queueing a start-up and
// running catch-ups must not hold it. While stopped, a report never changes the status.
bool NotifierManager::newStatus(int status, const std::shared_ptr<TavReceiver>& receiver) {
    bool stopped = false;
    std::shared_ptr<TavReceiver> toStop;
    std::optional<Startup> startup;
    bool catchUp = false;
    {
        std::lock_guard lock(lock_);
        if (status_.load() == kStatusStopped) {
            stopped = true;
            // A start-up that ends after the stop: its receiver is stopped and kept for the next start.
            if (status == 0 && receiver) {
                // A receiver kept from an earlier run is not replaced; the reporting one is
                // stopped in either case.
                if (!notificationReceiver_) {
                    notificationReceiver_ = receiver;
                }
                toStop = receiver;
            }
        } else if (status == 0) {
            // The receiver is adopted only while connecting; a further 0 while running keeps the
            // current one but still asks for a catch-up.
            if (status_.load() == kStatusConnecting && receiver) {
                notificationReceiver_ = receiver;
            }
            setStatusLocked(kStatusRunning, true);
            catchUpWanted_ = true;
            // Only one thread runs catch-ups. If a second 0 arrives while the first thread is in
            // runCatchUps, catchUp is false here, and the wanted flag makes that thread do another
            // pass.
            catchUp = !catchUpRunning_;
            // Claimed under the same lock as the running status, so a push arriving between here
            // and runCatchUps is held rather than offered ahead of earlier events.
            catchUpRunning_ = true;
        } else {
            // Paused is told first, then connecting by resumeLocked. If the listener is gone, the
            // notifier stays paused and nothing is queued.
            setStatusLocked(kStatusPaused, true);
            startup = resumeLocked();
        }
    }
    if (stopped) {
        if (toStop) {
            toStop->stopReceiver();
        }
        return true;
    }
    log()->debugMessage(QString::fromLatin1(kStatusLine).arg(status), kStatusFunction);
    if (startup) {
        queueStartup(*startup);
    }
    if (catchUp) {
        // Runs on the reporting thread, which returns only when the catch-ups and their deliveries
        // are done.
        runCatchUps();
    }
    return true;
}

} // namespace tavmesh
