/*
 * Carries a room's voice both ways. Microphone frames are numbered as RTP packets and posted to
 * the main thread, which hands them to one sender stream; incoming packets are checked against the
 * member list, counted as talk and played. A watchdog timer ends a talker who fell silent, and a
 * retry timer works on a lost receiver until newStatus() reports one that is up. Objects come from
 * create(), because timers and audio unit need weak pointers to them, and stop() is final. Where
 * senderMutex_ and mutex_ are both needed, senderMutex_ is taken first.
 */
#include "app/model/StreamingManager.h"

#include "app/model/MemberAddress.h"
#include "app/model/RtpPacket.h"
#include "communication/AdaptationManager.h"
#include "communication/CommunicationManager.h"
#include "communication/StartReceiverAction.h"
#include "communication/TavReceiver.h"
#include "communication/TavStSender.h"
#include "core/TAVURL.h"
#include "core/Tavmesh.h"
#include "platform/audio/AudioInterruption.h"
#include "platform/audio/Sound.h"
#include "platform/runloop/RunLoop.h"
#include "platform/runloop/Timer.h"

#include <QRandomGenerator>

namespace sondrel {

namespace {

// Distinct senders whose dropped packets are logged; beyond that they are dropped silently.
constexpr qsizetype kMaxLoggedSenders = 64;

} // namespace

// The production set of the functions through which the manager reaches middleware, audio and
// clock. The middleware's managers are looked up at each call and not captured, so a set made
// before they exist still works later.
StreamingManager::Endpoints StreamingManager::defaultEndpoints() {
    Endpoints e;
    e.queueAction = [](const std::shared_ptr<tavmesh::AdaptationAction>& action) {
        auto adaptation = tavmesh::AdaptationManager::fromFacade();
        if (!adaptation) {
            // The caller learns that nothing was queued; launchTheReceiver() logs it.
            return false;
        }
        adaptation->addAction(action);
        return true;
    };
    e.createSender = [](const std::shared_ptr<tavmesh::TAVURL>& source,
                        const std::shared_ptr<tavmesh::CommunicationMode>& mode,
                        const std::shared_ptr<tavmesh::CommunicationOptions>& options, const QString& proxy,
                        const std::weak_ptr<tavmesh::SenderListener>& listener) -> std::shared_ptr<tavmesh::TavStSender> {
        auto communication = tavmesh::CommunicationManager::fromFacade();
        if (!communication) {
            return nullptr;
        }
        // The cast gives null when the manager returned another kind of sender, which
        // addReceivers() treats like no sender at all.
        return std::dynamic_pointer_cast<tavmesh::TavStSender>(
            communication->createStSenderFrom(source, mode, options, proxy, listener));
    };
    e.retryActions = [] {
        if (auto adaptation = tavmesh::AdaptationManager::fromFacade()) {
            adaptation->checkRunLoop();
        }
    };
    e.send = [](const std::shared_ptr<tavmesh::TavStSender>& sender, const QByteArray& packet) {
        sender->sendData(packet);
    };
    e.audio = [] { return tavmesh::platform::audio::AudioBackend::create(); };
    e.now = [] { return Clock::now(); };
    return e;
}

// Built in two steps: a weak pointer to the manager exists only once a shared pointer owns it, so
// what needs one is connected after the constructor. The timers hold it weakly, or they and the
// manager would keep each other alive.
std::shared_ptr<StreamingManager> StreamingManager::create(const QString& roomName, const VoiceIdentity& identity,
                                                           const std::weak_ptr<RoomCallback>& callback,
                                                           const std::weak_ptr<VoiceRoom>& room, Endpoints endpoints) {
    std::shared_ptr<StreamingManager> manager(
        new StreamingManager(roomName, identity, callback, room, std::move(endpoints)));
    std::weak_ptr<StreamingManager> weak = manager;
    // Never fires until a packet arms it.
    manager->timer_ = tavmesh::platform::Timer::create(
        tavmesh::platform::Timer::kNever, true, [weak] {
            if (auto self = weak.lock()) {
                self->isReceivingTimer();
            }
        });
    // Armed when the receiver fails.
    manager->retryTimer_ = tavmesh::platform::Timer::create(
        tavmesh::platform::Timer::kNever, true, [weak] {
            if (auto self = weak.lock()) {
                self->retryReceiver();
            }
        });
    // The constructor gave the audio unit an empty receiver; from here on microphone frames reach
    // microphoneDidReceiveData().
    manager->audioUnit_->setCallback(std::weak_ptr<MicorphoneDataReceiver>(manager));
    return manager;
}

VoiceManagerFactory StreamingManager::factory() {
    return [](const QString& roomName, const VoiceIdentity& identity, const std::weak_ptr<RoomCallback>& callback,
              const std::weak_ptr<VoiceRoom>& room) -> std::shared_ptr<VoiceManager> {
        return create(roomName, identity, callback, room);
    };
}

StreamingManager::StreamingManager(const QString& roomName, const VoiceIdentity& identity,
                                   const std::weak_ptr<RoomCallback>& callback, const std::weak_ptr<VoiceRoom>& room,
                                   Endpoints endpoints)
    : tavmesh::LoggableObject(QStringLiteral("StreamingManager")),
      endpoints_(std::move(endpoints)),
      commOptions_(std::make_shared<tavmesh::CommunicationOptions>()),
      commMode_(tavmesh::CommunicationMode::create(tavmesh::CommunicationMode::kProxy)),
      rtpSsrc_(QRandomGenerator::system()->generate()),
      callback_(callback),
      room_(room) {
    commOptions_->setForceNewTunnel(true);
    commOptions_->setIsAuthenticated(false);
    commOptions_->setKeepMessages(false);
    commOptions_->setMaxReconnectionAttempts(3);
    commOptions_->setIsReliable(false);
    QString proxy = endpoints_.proxy;
    // Only a null proxy is replaced by the facade's; an empty one that is not null is taken as
    // given.
    if (proxy.isNull()) {
        if (auto facade = tavmesh::Tavmesh::instance()) {
            proxy = facade->proxy();
        }
    }
    proxyURL_ = proxy + QLatin1String(kStreamingSuffix);
    proximityMonitored_ = tavmesh::platform::audio::ProximitySensor::startMonitoring();
    audioUnit_ = std::make_unique<IOAudioUnit>(std::weak_ptr<MicorphoneDataReceiver>(),
                                               endpoints_.audio ? endpoints_.audio() : tavmesh::platform::audio::AudioBackend::create());
    audioUnit_->setLoop(false);
    formatTheTavurlStringsWithRoomName(roomName, identity);
}

// Safe to repeat after an explicit stop(), which returns early the second time. stop() must not
// use shared_from_this(): it throws once the last owner is gone.
StreamingManager::~StreamingManager() { stop(); }

void StreamingManager::formatTheTavurlStringsWithRoomName(const QString& roomName, const VoiceIdentity& identity) {
    receiverURL_ = MemberAddress::receiver(identity, roomName);
    senderURL_ = MemberAddress::sender(identity, roomName);
}

// Members are listed by their receiver addresses while packets arrive from sender addresses, so
// the path is swapped before the two are compared.
QString StreamingManager::memberAddressOf(const QString& senderAddress) {
    QString address = senderAddress;
    return address.replace(QLatin1String(MemberAddress::kSenderPath), QLatin1String(MemberAddress::kReceiverPath));
}

// Gives a strong pointer, so the callback can be called after the mutex is released and cannot
// vanish during the call. Null once stop() has run.
std::shared_ptr<RoomCallback> StreamingManager::roomCallback() const {
    std::lock_guard lock(mutex_);
    return callback_.lock();
}

// Replaces the receiver: the old one is taken out and stopped before a new start is queued. The
// outcome arrives later in newStatus(), which stores the new receiver.
void StreamingManager::launchTheReceiver() {
    auto address = tavmesh::TAVURL::create(receiverURL_);
    if (!address) {
        log()->errorMessage(QStringLiteral("no receiver for the invalid address %1").arg(receiverURL_), __func__);
        return;
    }
    std::shared_ptr<tavmesh::TavReceiver> old;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return;
        }
        old = std::move(receiver_);
        receiver_.reset();
    }
    // Stopped with mutex_ released, because newStatus() takes that mutex and may be entered from
    // the middleware.
    if (old) {
        old->stopReceiver();
    }
    auto action = std::make_shared<tavmesh::StartReceiverAction>(address, proxyURL_, commMode_, commOptions_,
                                                                 std::weak_ptr<tavmesh::ReceiverListener>(shared_from_this()),
                                                                 true);
    if (!endpoints_.queueAction || !endpoints_.queueAction(action)) {
        log()->errorMessage(QStringLiteral("the voice receiver cannot start: no adaptation manager"), __func__);
    }
}

// Hears how a receiver start went or that a running one failed. Status 0 means it is up: it is
// kept, a previous loss is repaired and the room is told to connect. Any other status marks the
// receiver lost and queues a new start at once.
bool StreamingManager::newStatus(int status, const std::shared_ptr<tavmesh::TavReceiver>& receiver) {
    log()->infoMessage(QString::fromLatin1(kStatusLog).arg(status), __func__);
    std::shared_ptr<VoiceRoom> room;
    bool stopped = false;
    bool back = false;
    {
        std::lock_guard lock(mutex_);
        stopped = stopped_;
        if (!stopped && status == 0) {
            // launchTheReceiver() emptied the field, so the first success fills it; a further
            // report does not replace the receiver already held.
            if (!receiver_) {
                receiver_ = receiver;
            }
            room = room_.lock();
            // Read and cleared in one step under the lock, so one success after a loss runs
            // receiverBack() and later ones do not.
            back = std::exchange(receiverLost_, false);
        }
    }
    if (stopped) {
        // A start that was already queued when the room went: nobody listens on it.
        if (status == 0 && receiver) {
            receiver->stopReceiver();
        }
        return true;
    }
    if (status != 0) {
        // Marked lost before the new start is queued, so that a start which succeeds quickly finds
        // the mark and runs receiverBack().
        receiverLost();
        launchTheReceiver();
        return true;
    }
    if (back) {
        receiverBack();
    }
    if (room) {
        room->connectSelf();
    }
    return true;
}

// Enters the lost state once: the sender is warned, the room hears that voice is unreachable and
// the retry timer is armed.
void StreamingManager::receiverLost() {
    std::shared_ptr<tavmesh::TavStSender> sender;
    std::shared_ptr<VoiceRoom> room;
    {
        std::lock_guard lock(mutex_);
        // A further failure during the same loss changes nothing here, so the pause that
        // retryReceiver() has already lengthened is not set back to the first one.
        if (stopped_ || receiverLost_) {
            return;
        }
        receiverLost_ = true;
        receiverRetry_ = kReceiverFirstRetry;
        sender = sender_;
        room = room_.lock();
    }
    if (sender) {
        sender->streamsMayBeLost();
    }
    if (room) {
        room->voiceReachable(false);
    }
    if (retryTimer_) {
        retryTimer_->setFireDate(tavmesh::platform::Timer::Clock::now() + kReceiverFirstRetry);
    }
}

// Does not queue another start: the one from newStatus() is already with the adaptation manager,
// which is only prompted to look at its actions again. The pause doubles up to its limit: with a
// first pause p, the timer fires after p, then after 2p more, then 4p more.
void StreamingManager::retryReceiver() {
    std::chrono::milliseconds next{};
    {
        std::lock_guard lock(mutex_);
        if (stopped_ || !receiverLost_) {
            return;
        }
        // Doubled before use, since receiverLost() already spent the first pause when it armed the
        // timer.
        receiverRetry_ = std::min(receiverRetry_ * 2, kReceiverMaxRetry);
        next = receiverRetry_;
    }
    if (endpoints_.retryActions) {
        endpoints_.retryActions();
    }
    retryTimer_->setFireDate(tavmesh::platform::Timer::Clock::now() + next);
}

// Undoes receiverLost(): the timer is parked, the sender's streams are renewed, and then the room
// hears that voice is reachable. newStatus() calls it before connectSelf().
void StreamingManager::receiverBack() {
    if (retryTimer_) {
        retryTimer_->park();
    }
    {
        // Destinations added meanwhile go to the stream made here, not to the one it replaces.
        std::lock_guard senderLock(senderMutex_);
        std::shared_ptr<tavmesh::TavStSender> sender;
        {
            std::lock_guard lock(mutex_);
            if (stopped_) {
                return;
            }
            sender = sender_;
        }
        // Before this member is announced again, so that a press that follows finds its stream.
        if (sender) {
            sender->renewStreams();
        }
    }
    std::shared_ptr<VoiceRoom> room;
    {
        std::lock_guard lock(mutex_);
        // Read again because stop() may have run while the streams were renewed; then the room is
        // told nothing.
        room = stopped_ ? nullptr : room_.lock();
    }
    if (room) {
        room->voiceReachable(true);
    }
}

// This member's own address is refused, or its voice would be sent back to itself.
bool StreamingManager::addReceiver(const std::shared_ptr<tavmesh::TAVURL>& receiver) {
    if (!receiver || receiver->description() == receiverURL_) {
        return false;
    }
    return addReceivers({receiver});
}

// Makes the sender on first use and adds the destinations to it. senderMutex_ is held throughout,
// so two callers cannot each make a sender, while mutex_ is held only for short reads and writes
// and the microphone path need not wait for the middleware.
bool StreamingManager::addReceivers(const QList<std::shared_ptr<tavmesh::TAVURL>>& receivers) {
    if (receivers.isEmpty()) {
        return false;
    }
    std::lock_guard senderLock(senderMutex_);
    std::shared_ptr<tavmesh::TavStSender> sender;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return false;
        }
        sender = sender_;
    }
    if (!sender) {
        auto source = tavmesh::TAVURL::create(senderURL_);
        if (!source || !endpoints_.createSender) {
            return false;
        }
        sender = endpoints_.createSender(source, commMode_, commOptions_, proxyURL_,
                                         std::weak_ptr<tavmesh::SenderListener>(shared_from_this()));
        if (!sender) {
            log()->errorMessage(QStringLiteral("the voice sender could not be made"), __func__);
            return false;
        }
        std::lock_guard lock(mutex_);
        sender_ = sender;
    }
    // Zero is the middleware's success code here; any other result is reported as false.
    return sender->addDestinations(receivers, commOptions_) == 0;
}

// Replaces the whole list, so a member missing from the new one is no longer heard. The own
// address is taken out, which makes receiverReceivedMessage() drop packets that carry it.
void StreamingManager::setRoomMembers(const QStringList& memberAddresses) {
    std::lock_guard lock(membersMutex_);
    members_ = QSet<QString>(memberAddresses.begin(), memberAddresses.end());
    members_.remove(receiverURL_);
}

void StreamingManager::microphoneDidReceiveData(const QByteArray& frame) { sendRTPData(frame); }

// Numbers one frame and posts it. A frame uses up a sequence number and a timestamp step only when
// there is a sender, so receivers see no gap for frames spoken to nobody.
void StreamingManager::sendRTPData(const QByteArray& frame) {
    std::lock_guard lock(mutex_);
    if (!sender_ || stopped_) {
        return; // nobody to send to: no number is used
    }
    const RtpPacket packet(frame, rtpSequence_, rtpSsrc_, rtpTimestamp_);
    rtpTimestamp_ += kRtpTimestampStep;
    // Kept within RTP's 16 bits: 65535 is followed by 0.
    rtpSequence_ = (rtpSequence_ + 1) % 65536u;
    // Posted under the lock, so packets reach sendData in their numbers' order.
    tavmesh::platform::performOnMainThread(
        [send = endpoints_.send, sender = sender_, live = live_, bytes = packet.rtpPacketData()] {
            // The task owns copies of all it needs and does not touch the manager, which may be
            // gone by now. live_ is shared with stop(), so packets still queued at that moment are
            // discarded.
            if (live->load()) {
                send(sender, bytes);
            }
        });
}

// The number the next packet will carry, not that of the last one sent.
std::uint32_t StreamingManager::rtpSequence() const {
    std::lock_guard lock(mutex_);
    return rtpSequence_;
}

std::uint32_t StreamingManager::rtpTimestamp() const {
    std::lock_guard lock(mutex_);
    return rtpTimestamp_;
}

// Every connection is accepted; whether its sender is a member is decided for each packet, because
// the list can change while a connection lasts.
bool StreamingManager::receiverAcceptConnectionfromTAVURL(const std::shared_ptr<tavmesh::TavReceiver>&,
                                                         const QString&) {
    return true;
}

// Decides under the locks what a packet means, then beeps, reports and plays with them released. A
// packet from a non-member, one that is too large, or one from a new talker beyond the limit is
// dropped before it counts as talk.
bool StreamingManager::receiverReceivedMessage(const std::shared_ptr<tavmesh::TavReceiver>&, int,
                                               const QString& fromTAVURL, const QByteArray& data) {
    const QString talker = memberAddressOf(fromTAVURL);
    {
        std::lock_guard lock(membersMutex_);
        if (!members_.contains(talker)) {
            if (!droppedLogged_.contains(talker) && droppedLogged_.size() < kMaxLoggedSenders) {
                droppedLogged_.insert(talker);
                log()->warnMessage(QString::fromLatin1(kDroppedSenderLog).arg(fromTAVURL), __func__);
            }
            return true;
        }
    }
    if (data.size() > kMaxPacketBytes) {
        return true;
    }
    bool heard = false;
    bool burstStarts = false;
    bool firstTalker = false;
    bool overLimit = false;
    {
        std::lock_guard lock(watchdogMutex_);
        if (!watchdogValid_) {
            return true;
        }
        const auto known = talkers_.find(talker);
        // Only a new talker is turned away at the limit; one already in the table goes on being
        // heard. The warning is kept to the first refusal.
        if (known == talkers_.end() && talkers_.size() >= kMaxTalkers) {
            overLimit = !talkerLimitLogged_;
            talkerLimitLogged_ = true;
        } else {
            const Clock::time_point now = endpoints_.now();
            heard = true;
            // This flag and the next must be taken before the insert: afterwards the table is not
            // empty and the first talker could not be told from a later one.
            burstStarts = known == talkers_.end();
            firstTalker = talkers_.isEmpty();
            // Each packet moves its talker's end forward, so a burst ends kSilence after its last
            // packet.
            talkers_.insert(talker, now + kSilence);
            armWatchdogLocked(now);
        }
    }
    if (overLimit) {
        log()->warnMessage(QStringLiteral("%1 members talk already: %2 is not heard").arg(kMaxTalkers).arg(talker),
                           __func__);
    }
    if (!heard) {
        return true;
    }
    // The beep marks the change from silence to talk. A second member who joins in is reported to
    // the callback but does not beep.
    if (firstTalker) {
        playBipSound(true);
    }
    if (burstStarts) {
        if (auto callback = roomCallback()) {
            callback->receivingData(true, talker);
        }
    }
    // With the speaker option off the talker is still tracked and reported; only the sound is left
    // out.
    if (isSpeaker_.load()) {
        audioUnit_->addReceivedData(RtpPacket(data).audioData(), talker);
        reportDevice();
    }
    return true;
}

// The caller holds watchdogMutex_. The timer is set for the earliest end: at 100 ms, with talkers
// due at 300 and 500 ms, it fires in 200 ms. An end already past gives a wait of zero, not a
// negative one.
void StreamingManager::armWatchdogLocked(Clock::time_point now) {
    if (!timer_ || talkers_.isEmpty()) {
        return;
    }
    Clock::time_point first = Clock::time_point::max();
    for (auto it = talkers_.cbegin(); it != talkers_.cend(); ++it) {
        first = std::min(first, it.value());
    }
    // The watchdog runs on the real clock; the talkers' ends are on ours.
    timer_->setFireDate(Clock::now() + std::max(Clock::duration::zero(), first - now));
}

// Removes the talkers whose time is up, then reports them outside the lock. If A is due and B is
// not, the callback hears false with A and the timer is set for B; if both are due, it hears false
// with A, then false with a null text.
void StreamingManager::isReceivingTimer() {
    QStringList ended;
    bool allEnded = false;
    {
        std::lock_guard lock(watchdogMutex_);
        if (!watchdogValid_ || talkers_.isEmpty()) {
            return;
        }
        const Clock::time_point now = endpoints_.now();
        for (auto it = talkers_.begin(); it != talkers_.end();) {
            if (it.value() <= now) {
                ended.append(it.key());
                it = talkers_.erase(it);
            } else {
                ++it;
            }
        }
        allEnded = talkers_.isEmpty();
        if (allEnded) {
            if (timer_) {
                timer_->park();
            }
            // Still under the lock: a packet that opens a new burst must wait for it, so its start
            // beep comes after this end beep.
            playBipSound(false);
        } else {
            // The others talk on: look again when the next of them is due.
            armWatchdogLocked(now);
        }
    }
    // The timer can fire before anyone is due, for instance when a packet has just extended a
    // talker; it is already armed again.
    if (ended.isEmpty()) {
        return;
    }
    // Gives the reports a fixed order that does not depend on the container.
    ended.sort();
    auto callback = roomCallback();
    for (qsizetype i = 0; callback && i < ended.size(); ++i) {
        // The last talker's end says nobody talks any more.
        const bool last = allEnded && i == ended.size() - 1;
        callback->receivingData(false, last ? QString() : ended.at(i));
    }
}

bool StreamingManager::isReceiving() const {
    std::lock_guard lock(watchdogMutex_);
    return !talkers_.isEmpty();
}

QStringList StreamingManager::talkers() const {
    std::lock_guard lock(watchdogMutex_);
    return talkers_.keys();
}

void StreamingManager::playBipSound(bool start) {
    if (!isBip_.load()) {
        return;
    }
    audioUnit_->playSound(tavmesh::platform::audio::Sound::resource(QLatin1String(start ? kStartBeep : kEndBeep)));
}

// Asking for the speaker while its option is off stops it, so setIsSpeaker(true) has to come
// first, as Room::openWith() does.
void StreamingManager::startSpeaker(bool on) {
    if (on && isSpeaker_.load()) {
        audioUnit_->startSpeaker();
    } else {
        audioUnit_->stopSpeaker();
    }
    reportDevice();
}

// Speaker and microphone take turns: talking stops the speaker, and ending the talk starts it
// again. The result tells whether the request was met.
bool StreamingManager::startMicrophone(bool on) {
    bool result = true;
    if (on && isMicro_.load()) {
        playBipSound(true);
        audioUnit_->stopSpeaker();
        result = audioUnit_->startMicrophone();
        if (!result) {
            // No microphone: the member goes on hearing the others.
            audioUnit_->startSpeaker();
        }
    } else {
        audioUnit_->stopMicrophone();
        audioUnit_->startSpeaker();
        playBipSound(false);
        // This branch also takes a request to talk while the microphone option is off: that
        // returns false, while a request to stop returns true.
        result = !on;
    }
    reportDevice();
    return result;
}

// Holding the device close starts talking and moving it away ends it, provided both the proximity
// and the microphone options are on.
void StreamingManager::proximityChanged(bool close) {
    if (!isProximity_.load() || !isMicro_.load()) {
        return;
    }
    startMicrophone(close);
    log()->infoMessage(QString::fromLatin1(kProximityLog).arg(int(close)), __func__);
}

void StreamingManager::report(int property, bool value) {
    if (auto callback = roomCallback()) {
        callback->roomChangeProperty(property, value);
    }
}

// Called after each packet played as well as after device changes, so it reports only when the
// problem differs from the last one reported.
void StreamingManager::reportDevice() {
    const QString problem = audioUnit_->deviceProblem();
    std::shared_ptr<RoomCallback> callback;
    {
        std::lock_guard lock(mutex_);
        // Qt compares a null and an empty text as equal, so a switch between them is no change.
        if (problem == reportedProblem_ || stopped_) {
            return;
        }
        reportedProblem_ = problem;
        callback = callback_.lock();
    }
    if (callback) {
        // The callback gets a null text when the problem has gone.
        callback->voiceDeviceProblem(problem.isEmpty() ? QString() : problem);
    }
}

// Switching on only permits talking; startMicrophone(true) still has to be called. Switching off
// ends a talk in progress and brings the speaker back.
void StreamingManager::setIsMicro(bool on) {
    isMicro_.store(on);
    if (!on) {
        startMicrophone(false);
    }
    report(RoomCallback::kPropertyMicrophone, on);
}

void StreamingManager::setIsSpeaker(bool on) {
    isSpeaker_.store(on);
    if (!on) {
        startSpeaker(false);
    }
    report(RoomCallback::kPropertySpeaker, on);
}

void StreamingManager::setIsBip(bool on) {
    isBip_.store(on);
    report(RoomCallback::kPropertyBeeps, on);
}

void StreamingManager::setIsProximity(bool on) {
    isProximity_.store(on);
    report(RoomCallback::kPropertyProximity, on);
}

// Marks the end under mutex_ first, so that calls arriving meanwhile turn back, and then shuts
// down timers, streams and audio with that mutex released.
void StreamingManager::stop() {
    std::shared_ptr<tavmesh::TavReceiver> receiver;
    std::shared_ptr<tavmesh::TavStSender> sender;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return;
        }
        stopped_ = true;
        live_->store(false);
        callback_.reset();
        room_.reset();
        receiver = std::move(receiver_);
        sender = std::move(sender_);
        receiver_.reset();
        sender_.reset();
    }
    {
        std::lock_guard lock(watchdogMutex_);
        // Cleared under the same lock that arms the timer, so a packet arriving late finds the
        // flag and cannot arm an invalidated timer.
        watchdogValid_ = false;
        talkers_.clear();
        if (timer_) {
            timer_->invalidate();
        }
    }
    if (retryTimer_) {
        retryTimer_->invalidate();
    }
    if (receiver) {
        receiver->stopReceiver();
    }
    if (sender) {
        sender->stopSender();
    }
    if (audioUnit_) {
        audioUnit_->teardown();
    }
}

} // namespace sondrel
