/*
 * Opens rooms, answers for their state and passes the voice controls on to the voice manager. An
 * opening runs from initWithChannelName() through open() to openWith(), and the room is handed out
 * only when that succeeds. Settings shared by all rooms sit in function-local statics behind a
 * mutex or in atomics. A room's flags are atomics too, while its pointers and texts are copied out
 * under lock_, so the methods here do not themselves hold it while they call the callback or the
 * voice manager.
 */
#include "app/model/Room.h"

#include "app/model/GlobalClass.h"
#include "app/model/StreamingManager.h"
#include "platform/runloop/RunLoop.h"
#include "platform/runloop/Thread.h"
#include "platform/runloop/Timer.h"

#include <QRandomGenerator>
#include <thread>

namespace sondrel {

namespace {

// Guards the two settings that are std::function objects, which cannot be swapped atomically like
// the two numbers below.
std::mutex& settingsMutex() {
    static std::mutex mutex;
    return mutex;
}

VoiceManagerFactory& voiceFactorySetting() {
    static VoiceManagerFactory factory;
    return factory;
}

Room::RandomWait& randomWaitSetting() {
    static Room::RandomWait wait;
    return wait;
}

// Held as a bare count of milliseconds so that it fits an atomic; the setter and the getter
// convert it from and to a duration.
std::atomic<long long>& keepAlivePeriodSetting() {
    static std::atomic<long long> period{Room::kDefaultKeepAlivePeriod.count()};
    return period;
}

std::atomic<int>& leaseSetting() {
    static std::atomic<int> seconds{Room::kLeaseSeconds};
    return seconds;
}

} // namespace

Room::Room(Token, const QString& roomName, const std::weak_ptr<RoomCallback>& callback,
           const std::shared_ptr<RoomSession>& session)
    : _roomName(roomName), _callback(callback), session_(session), reachability_(callback) {}

// Defined here because the unique_ptr members need the complete Thread type when they are
// destroyed, and the header only declares it.
Room::~Room() = default;

std::shared_ptr<Room> Room::initWithChannelName(const QString& roomName, const std::weak_ptr<RoomCallback>& callback) {
    return initWithChannelName(roomName, callback, nullptr);
}

std::shared_ptr<Room> Room::initWithChannelName(const QString& roomName, const std::weak_ptr<RoomCallback>& callback,
                                                OpenFailure* failure) {
    const auto global = GlobalClass::sharedGlobalClass();
    return open(roomName, callback, global->roomSession(), voiceManagerFactory(), failure);
}

std::shared_ptr<Room> Room::open(const QString& roomName, const std::weak_ptr<RoomCallback>& callback,
                                 const std::shared_ptr<RoomSession>& session, const VoiceManagerFactory& voiceFactory,
                                 OpenFailure* failure) {
    // Set before anything can fail, so that the return without a session, and an openWith() that
    // names no closer reason, both leave NotOpened.
    if (failure) {
        *failure = OpenFailure::NotOpened;
    }
    if (!session) {
        return nullptr;
    }
    // The shared_ptr has to own the room before openWith() runs: shared_from_this() does not work
    // inside the constructor.
    auto room = std::make_shared<Room>(Token{}, roomName, callback, session);
    if (!room->openWith(voiceFactory ? voiceFactory : StreamingManager::factory())) {
        if (failure && room->openFailure_ != OpenFailure::None) {
            *failure = room->openFailure_;
        }
        return nullptr;
    }
    if (failure) {
        *failure = OpenFailure::None;
    }
    return room;
}

VoiceManagerFactory Room::setVoiceManagerFactory(VoiceManagerFactory factory) {
    std::lock_guard lock(settingsMutex());
    // The factory returned may be empty, which means the streaming one was in force; setting that
    // empty one again restores it.
    return std::exchange(voiceFactorySetting(), std::move(factory));
}

VoiceManagerFactory Room::voiceManagerFactory() {
    std::lock_guard lock(settingsMutex());
    const VoiceManagerFactory& factory = voiceFactorySetting();
    return factory ? factory : StreamingManager::factory();
}

std::chrono::milliseconds Room::setKeepAlivePeriod(std::chrono::milliseconds period) {
    return std::chrono::milliseconds(keepAlivePeriodSetting().exchange(period.count()));
}

std::chrono::milliseconds Room::keepAlivePeriod() {
    return std::chrono::milliseconds(keepAlivePeriodSetting().load());
}

int Room::setLeaseSeconds(int seconds) {
    return leaseSetting().exchange(seconds);
}

int Room::leaseSeconds() {
    return leaseSetting().load();
}

Room::RandomWait Room::setRandomWait(RandomWait wait) {
    std::lock_guard lock(settingsMutex());
    return std::exchange(randomWaitSetting(), std::move(wait));
}

void Room::sleepRand(int bound) {
    // The bound itself is not drawn: 1000 gives 0 to 999 milliseconds. A bound of zero or less
    // gives no wait.
    const int t = bound > 0 ? int(QRandomGenerator::global()->bounded(quint32(bound))) : 0;
    const auto loop = tavmesh::platform::RunLoop::current();
    // A thread with a running loop keeps serving it during the wait, so other handlers may run,
    // and change the room, before this returns. A thread without one just sleeps.
    if (loop && loop->isCurrent()) {
        loop->runFor(std::chrono::milliseconds(t));
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(t));
    }
}

void Room::randomWait() {
    RandomWait wait;
    {
        // Copied out so that the wait runs without the mutex; held during it, the mutex would
        // block the setters for up to a second, and a wait that calls setRandomWait() would
        // deadlock.
        std::lock_guard lock(settingsMutex());
        wait = randomWaitSetting();
    }
    if (wait) {
        wait(kRandomWaitBound);
    } else {
        sleepRand(kRandomWaitBound);
    }
}

std::shared_ptr<tavmesh::ResourceDescription> Room::self() {
    return std::static_pointer_cast<tavmesh::ResourceDescription>(shared_from_this());
}

QString Room::roomName() const {
    return _roomName;
}

tavmesh::ResourceParamList Room::members() const {
    std::lock_guard lock(lock_);
    tavmesh::ResourceParamList snapshot;
    snapshot.reserve(params().size());
    for (const auto& param : params()) {
        // The list holds pointers, so each parameter is copied as well; copying the list alone
        // would share the live objects with the caller.
        snapshot.append(param->copy());
    }
    return snapshot;
}

QString Room::roomTopicID() const {
    std::lock_guard lock(lock_);
    return _roomTopic ? _roomTopic->registredID() : QString();
}

bool Room::isAlive() const {
    return _isAlive.load();
}

bool Room::isTornDown() const {
    return tornDown_.load();
}

bool Room::isOwner() const {
    return _amICreator.load();
}

QString Room::getCurrentUserURL() const {
    std::lock_guard lock(lock_);
    return _currentUserURL;
}

std::shared_ptr<RoomCallback> Room::callback() const {
    std::lock_guard lock(lock_);
    // Null once the receiver is gone, so callers test the result before use.
    return _callback.lock();
}

std::shared_ptr<VoiceManager> Room::voice() const {
    std::lock_guard lock(lock_);
    // The caller's shared_ptr keeps the manager alive through its call, even if the room lets go
    // of it meanwhile.
    return _stmMng;
}

void Room::voiceReachable(bool reachable) {
    if (!tornDown_.load()) {
        reachability_.set(ServerReachability::Path::Voice, reachable);
    }
}

void Room::brokerReachable(bool reachable) {
    if (!tornDown_.load()) {
        reachability_.set(ServerReachability::Path::Broker, reachable);
    }
}

bool Room::isAuthorized() const {
    return _isAuthorized.load();
}

void Room::setIsAuthorized(bool authorized) {
    // exchange() returns the old value, so the members are taken as present only at the change
    // from false to true. The callback is told on each call, changed or not, and after that step.
    if (!_isAuthorized.exchange(authorized) && authorized) {
        takeMembersAsPresent();
    }
    if (const auto target = callback()) {
        target->roomChangeProperty(RoomCallback::kPropertyAuthorized, authorized);
    }
}

bool Room::isPrivate() const {
    return _isPrivate.load();
}

void Room::setIsPrivate(bool isPrivate) {
    // Only the owner makes a room private.
    if (isPrivate && !isOwner()) {
        return;
    }
    _isPrivate.store(isPrivate);
    if (const auto target = callback()) {
        target->roomChangeProperty(RoomCallback::kPropertyPrivate, isPrivate);
    }
}

bool Room::startMicrophone(bool on) {
    const auto manager = voice();
    // Admission is needed only to start talking; stopping works without it. With no voice manager
    // both give false.
    if (!manager || (on && !isAuthorized())) {
        return false;
    }
    return manager->startMicrophone(on);
}

void Room::startSpeaker(bool on) {
    const auto manager = voice();
    // As with the microphone, switching off needs no admission, but here a refusal is silent.
    if (manager && (!on || isAuthorized())) {
        manager->startSpeaker(on);
    }
}

void Room::setIsMicro(bool on) {
    const auto manager = voice();
    // Stricter than startMicrophone(): before admission even switching off is ignored. The same
    // goes for setIsSpeaker().
    if (manager && isAuthorized()) {
        manager->setIsMicro(on);
    }
}

void Room::setIsSpeaker(bool on) {
    const auto manager = voice();
    if (manager && isAuthorized()) {
        manager->setIsSpeaker(on);
    }
}

void Room::setIsBip(bool on) {
    // This setting and the proximity one depend on the voice manager alone, so they can be made
    // before admission.
    if (const auto manager = voice()) {
        manager->setIsBip(on);
    }
}

void Room::setIsProximity(bool on) {
    if (const auto manager = voice()) {
        manager->setIsProximity(on);
    }
}

bool Room::isMicro() const {
    // The four getters ask the manager and keep no copy here, so without a manager they answer
    // false, whatever was set before.
    const auto manager = voice();
    return manager && manager->isMicro();
}

bool Room::isSpeaker() const {
    const auto manager = voice();
    return manager && manager->isSpeaker();
}

bool Room::isBip() const {
    const auto manager = voice();
    return manager && manager->isBip();
}

bool Room::isProximity() const {
    const auto manager = voice();
    return manager && manager->isProximity();
}

} // namespace sondrel
