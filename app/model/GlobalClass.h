#pragma once

// Public surface of the session object, as the screens use it; the implementation adds its private
// members behind it and keeps these declarations.

#include "broker/EventNotificationListener.h"

#include "app/model/UserDefaults.h"

#include <QString>
#include <QStringList>
#include <memory>
#include <mutex>
#include <optional>

namespace tavmesh {
class BrokerManager;
class CommunicationManager;
class DiscoveryManager;
} // namespace tavmesh

namespace sondrel {

class Room;
class RoomSession;

// The session: one per process. Holds the signed-in user, the three managers the application
// uses, the current room and the two user-defaults values; the broker's event listener.
class GlobalClass : public tavmesh::EventNotificationListener, public std::enable_shared_from_this<GlobalClass> {
public:
    static std::shared_ptr<GlobalClass> sharedGlobalClass();
    // Drops the process's session: the next sharedGlobalClass() makes a fresh one (tests; holders
    // of the old one keep it).
    static void forgetSharedGlobalClass();
    // The user part of a member address, cut at its first "@"; null when the text is no address.
    static QString getUserNameFromURL(const QString& memberAddress);

    void initManagers();

    QString userName() const;
    void setUserName(const QString& userName);
    QString deviceID() const;
    void setDeviceID(const QString& deviceID);
    std::shared_ptr<tavmesh::BrokerManager> brokerManager() const;
    std::shared_ptr<tavmesh::DiscoveryManager> discoveryManager() const;
    std::shared_ptr<tavmesh::CommunicationManager> communicationManager() const;
    std::shared_ptr<Room> currentRoom() const;
    void setCurrentRoom(const std::shared_ptr<Room>& room);

    // "LastUserName" and "RoomNameHistory" of the user defaults.
    void storeLastUsernameInHistoryWithString(const QString& name);
    QString getLastUsernameFromHistory() const;
    void setRoomToHistory(const QString& roomName);
    QStringList getAllRoomsFromHistory();

    // EventNotificationListener.
    bool acceptEventFrom(const QString& publisher) override;
    std::optional<QString> sendLocalNotificationForTopic(const std::shared_ptr<tavmesh::TavTopic>& topic,
                                                         const std::shared_ptr<tavmesh::TavTopicEvent>& event) override;
    void topic(const std::shared_ptr<tavmesh::TavTopic>& topic,
               const std::shared_ptr<tavmesh::TavTopicEvent>& event) override;
    // The notifier's receiver lost the server after it ran, or runs again: the current room hears it.
    void broker(const QString& brokerName, int status) override;

    // --- Beyond the screens' surface. ---

    static constexpr const char* kBrokerName = "Sondrel";
    static constexpr const char* kLastUserNameKey = "LastUserName";
    static constexpr const char* kRoomNameHistoryKey = "RoomNameHistory";

    void initBrokerManager();
    void initCommunicationManager();
    void initDiscoveryManager();

    // The mail domain of member addresses: the one set, else the settings file's.
    QString mailDomain() const;
    void setMailDomain(const QString& mailDomain);
    // Forgets the room when it is still the current one.
    void forgetRoom(const Room* room);
    // The session as rooms see it (the middleware's topic and repository behind it).
    std::shared_ptr<RoomSession> roomSession();

    ~GlobalClass() override;

private:
    GlobalClass();

    mutable std::mutex mutex_;
    QString userName_;
    QString deviceID_;
    mutable QString mailDomain_;
    std::shared_ptr<tavmesh::BrokerManager> brokerManager_;
    std::shared_ptr<tavmesh::DiscoveryManager> discoveryManager_;
    std::shared_ptr<tavmesh::CommunicationManager> communicationManager_;
    // Leaves of their own, apart from mutex_: the notifier reports its status under its lock, and
    // mutex_ is held while the broker manager and its notifier are made.
    mutable std::mutex roomMutex_;
    std::shared_ptr<Room> currentRoom_;
    std::mutex brokerStatusMutex_;
    // The notifier's receiver runs; it ran and lost the server since.
    bool brokerRunning_ = false;
    bool brokerLost_ = false;
    UserDefaults defaults_;
};

} // namespace sondrel
