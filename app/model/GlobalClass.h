#pragma once

// Public surface of the session object, as the screens use it; the implementation adds its private
// members behind it and keeps these declarations.

#include "broker/EventNotificationListener.h"

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace tavmesh {
class BrokerManager;
class CommunicationManager;
class DiscoveryManager;
} // namespace tavmesh

namespace sondrel {

class Room;

// The session: one per process. Holds the signed-in user, the three managers the application
// uses, the current room and the two user-defaults values; the broker's event listener.
class GlobalClass : public tavmesh::EventNotificationListener, public std::enable_shared_from_this<GlobalClass> {
public:
    static std::shared_ptr<GlobalClass> sharedGlobalClass();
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
};

} // namespace sondrel
