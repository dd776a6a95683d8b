/*
 * Holds what one signed-in session shares: the user's name, device id and mail domain, the three
 * middleware managers, the current room and the kept history of names and rooms. It is also the
 * broker's listener, passing events of the room's own topic and changes in the server's
 * reachability to the current room. Separate mutexes guard the general fields, the room and the
 * broker status, and calls into the broker manager or the room are made with none of them held,
 * because the broker side calls back into this object.
 */
#include "app/model/GlobalClass.h"

#include "app/model/AppSettings.h"
#include "app/model/GlobalRoomSession.h"
#include "app/model/MemberAddress.h"
#include "app/model/Room.h"
#include "broker/BrokerManager.h"
#include "broker/BrokerNotifier.h"
#include "broker/TavTopic.h"
#include "broker/TavTopicEvent.h"
#include "communication/CommunicationManager.h"
#include "discovery/DiscoveryManager.h"
#include "platform/log/LogSink.h"

namespace sondrel {

namespace {
constexpr auto kOtherTopic = "[DEBUG] - An event of another topic than the room's is dropped: ";
constexpr auto kNoNotifier = "[ERROR] - The broker's notifier did not start";
} // namespace

namespace {
struct SharedSession {
    std::mutex lock;
    std::shared_ptr<GlobalClass> session;
};

SharedSession& sharedSession() {
    static SharedSession shared;
    return shared;
}
} // namespace

// The object must be owned by a shared_ptr, since initBrokerManager and roomSession hand out
// pointers to it made from itself.
std::shared_ptr<GlobalClass> GlobalClass::sharedGlobalClass() {
    SharedSession& shared = sharedSession();
    std::lock_guard lock(shared.lock);
    if (!shared.session) {
        shared.session.reset(new GlobalClass);
    }
    return shared.session;
}

void GlobalClass::forgetSharedGlobalClass() {
    // Declared outside the inner block, so the old session's last reference goes after the lock is
    // released and its destructor may call sharedGlobalClass. Whoever still holds the old session
    // keeps it alive; the next request makes a new one.
    std::shared_ptr<GlobalClass> old;
    {
        SharedSession& shared = sharedSession();
        std::lock_guard lock(shared.lock);
        old.swap(shared.session);
    }
}

GlobalClass::GlobalClass() = default;
GlobalClass::~GlobalClass() = default;

QString GlobalClass::getUserNameFromURL(const QString& memberAddress) {
    return MemberAddress::userName(memberAddress);
}

// May be called again: each step skips a manager that is already there and tries once more for one
// that could not be had before.
void GlobalClass::initManagers() {
    initBrokerManager();
    initCommunicationManager();
    initDiscoveryManager();
}

void GlobalClass::initBrokerManager() {
    {
        std::lock_guard lock(mutex_);
        if (brokerManager_) {
            return;
        }
    }
    // Asked for outside the lock: the broker manager's end holds its class lock, then its
    // notifier's, and the notifier tells this object its status under its own.
    const std::shared_ptr<tavmesh::BrokerManager> broker =
        tavmesh::BrokerManager::fromFacade(QString::fromLatin1(kBrokerName));
    if (!broker) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // Checked a second time because another thread may have stored its manager while the lock
        // was free. The one that comes second leaves here, so notification is started once.
        if (brokerManager_) {
            return;
        }
        brokerManager_ = broker;
    }
    // Outside the lock: the notifier tells its first status to this listener at once.
    if (!broker->startNotification(shared_from_this())) {
        tavmesh::platform::LogSink::write(QLatin1String(kNoNotifier));
    }
}

void GlobalClass::initDiscoveryManager() {
    std::lock_guard lock(mutex_);
    if (!discoveryManager_) {
        discoveryManager_ = tavmesh::DiscoveryManager::fromFacade();
    }
}

void GlobalClass::initCommunicationManager() {
    std::lock_guard lock(mutex_);
    if (!communicationManager_) {
        communicationManager_ = tavmesh::CommunicationManager::fromFacade();
    }
}

QString GlobalClass::userName() const {
    std::lock_guard lock(mutex_);
    return userName_;
}

void GlobalClass::setUserName(const QString& userName) {
    std::lock_guard lock(mutex_);
    userName_ = userName;
}

QString GlobalClass::deviceID() const {
    std::lock_guard lock(mutex_);
    return deviceID_;
}

void GlobalClass::setDeviceID(const QString& deviceID) {
    std::lock_guard lock(mutex_);
    deviceID_ = deviceID;
}

QString GlobalClass::mailDomain() const {
    {
        // A domain that was set or found before is answered without touching the settings file.
        std::lock_guard lock(mutex_);
        if (!mailDomain_.isNull()) {
            return mailDomain_;
        }
    }
    // Loaded without mutex_ held, as it may read the file. The second test then keeps a domain
    // that setMailDomain stored in the meantime. If loading fails the result is null and the next
    // call tries again.
    const auto settings = AppSettings::load();
    std::lock_guard lock(mutex_);
    if (mailDomain_.isNull() && settings) {
        mailDomain_ = settings->mailDomain;
    }
    return mailDomain_;
}

void GlobalClass::setMailDomain(const QString& mailDomain) {
    std::lock_guard lock(mutex_);
    mailDomain_ = mailDomain;
}

std::shared_ptr<tavmesh::BrokerManager> GlobalClass::brokerManager() const {
    std::lock_guard lock(mutex_);
    return brokerManager_;
}

std::shared_ptr<tavmesh::DiscoveryManager> GlobalClass::discoveryManager() const {
    std::lock_guard lock(mutex_);
    return discoveryManager_;
}

std::shared_ptr<tavmesh::CommunicationManager> GlobalClass::communicationManager() const {
    std::lock_guard lock(mutex_);
    return communicationManager_;
}

std::shared_ptr<Room> GlobalClass::currentRoom() const {
    std::lock_guard lock(roomMutex_);
    return currentRoom_;
}

void GlobalClass::setCurrentRoom(const std::shared_ptr<Room>& room) {
    // Declared before the lock, so it is destroyed after the lock is released; swapping the two
    // lines would run the old room's destructor under roomMutex_.
    std::shared_ptr<Room> previous;
    std::lock_guard lock(roomMutex_);
    // The room replaced may go with its last reference: not under the lock.
    previous = std::exchange(currentRoom_, room);
}

void GlobalClass::forgetRoom(const Room* room) {
    std::shared_ptr<Room> previous;
    std::lock_guard lock(roomMutex_);
    // Clears the place only if this very room still holds it, so an old room that ends late cannot
    // remove its successor. The pointer is compared and never followed.
    if (currentRoom_.get() == room) {
        previous = std::exchange(currentRoom_, nullptr);
    }
}

std::shared_ptr<RoomSession> GlobalClass::roomSession() {
    // Each call makes a new session object with a weak pointer, so a room that holds one does not
    // keep this object alive.
    return std::make_shared<GlobalRoomSession>(weak_from_this());
}

void GlobalClass::storeLastUsernameInHistoryWithString(const QString& name) {
    defaults_.setValue(QString::fromLatin1(kLastUserNameKey), name);
}

QString GlobalClass::getLastUsernameFromHistory() const {
    const QVariant value = defaults_.value(QString::fromLatin1(kLastUserNameKey));
    // A value of another type counts as no name.
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

void GlobalClass::setRoomToHistory(const QString& roomName) {
    // Covers reading, appending and writing back, so two rooms added at once cannot overwrite each
    // other. getAllRoomsFromHistory takes no lock of its own, which is why it can be called here.
    std::lock_guard lock(mutex_);
    QStringList rooms = getAllRoomsFromHistory();
    if (!rooms.contains(roomName)) {
        rooms.append(roomName);
        defaults_.setValue(QString::fromLatin1(kRoomNameHistoryKey), rooms);
    }
}

QStringList GlobalClass::getAllRoomsFromHistory() {
    const QString key = QString::fromLatin1(kRoomNameHistoryKey);
    const QVariant value = defaults_.value(key);
    // Reading can also write: a history that is absent or not a list is replaced with an empty
    // one.
    if (value.typeId() != QMetaType::QVariantList && value.typeId() != QMetaType::QStringList) {
        defaults_.setValue(key, QStringList());
        return {};
    }
    QStringList rooms;
    for (const QVariant& item : value.toList()) {
        // Items that are not texts are skipped, so a stored list of "Lobby" and 7 is read as
        // "Lobby" alone. The stored list itself changes only when a new room is added.
        if (item.typeId() == QMetaType::QString) {
            rooms.append(item.toString());
        }
    }
    return rooms;
}

// The server stamps every event with the login that published it: one without is not the server's.
// Which login may send which room event is the room's to tell, event by event.
bool GlobalClass::acceptEventFrom(const QString& publisher) {
    return !publisher.isEmpty();
}

std::optional<QString> GlobalClass::sendLocalNotificationForTopic(const std::shared_ptr<tavmesh::TavTopic>& topic,
                                                                  const std::shared_ptr<tavmesh::TavTopicEvent>& event) {
    // A copy of the pointer keeps the room alive through handleEvent even if another thread
    // replaces it meanwhile.
    const std::shared_ptr<Room> room = currentRoom();
    if (!room || !event) {
        return std::nullopt;
    }
    const QString topicID = topic ? topic->registredID() : QString();
    const QString roomTopicID = room->roomTopicID();
    // An empty id is refused by itself; otherwise an event without a topic would match a room that
    // has no topic id yet.
    if (topicID.isEmpty() || topicID != roomTopicID) {
        tavmesh::platform::LogSink::write(QLatin1String(kOtherTopic) + topicID);
        return std::nullopt;
    }
    return room->handleEvent(event);
}

// Called under the notifier's lock: the room is told without its own lock.
void GlobalClass::broker(const QString& brokerName, int status) {
    (void)brokerName;
    // Stays empty when the room has nothing new to hear. Starting from neither running nor lost,
    // the first Running is silent, a failure then tells false, further failures are silent, and
    // the next Running tells true.
    std::optional<bool> reachable;
    {
        std::lock_guard lock(brokerStatusMutex_);
        if (status == tavmesh::BrokerNotifier::kStatusRunning) {
            if (!brokerRunning_ && brokerLost_) {
                reachable = true;
            }
            brokerRunning_ = true;
            brokerLost_ = false;
        } else if (status == tavmesh::BrokerNotifier::kStatusStopped) {
            brokerRunning_ = false;
            // A stop on purpose also clears the loss, so the Running after it is not announced as
            // a return.
            brokerLost_ = false;
        } else if (brokerRunning_) {
            // Its receiver failed and a new start-up is queued: the server is gone for now.
            brokerRunning_ = false;
            brokerLost_ = true;
            reachable = false;
        }
    }
    // Told after brokerStatusMutex_ is released, so the room may call back into this object.
    const std::shared_ptr<Room> room = reachable ? currentRoom() : nullptr;
    if (room) {
        room->brokerReachable(*reachable);
    }
}

// Leaves the event alone; in this class it is sendLocalNotificationForTopic that hands events to
// the room.
void GlobalClass::topic(const std::shared_ptr<tavmesh::TavTopic>& topic,
                        const std::shared_ptr<tavmesh::TavTopicEvent>& event) {
    (void)topic;
    (void)event;
}

} // namespace sondrel
