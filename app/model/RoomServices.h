#pragma once

// What a room needs of the middleware and of its session, as interfaces: the session object and
// the middleware fill them in production (SessionRoomServices.cpp), tests with fakes.

#include "app/model/VoiceManager.h"
#include "discovery/ResourceDescription.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

namespace sondrel {

class Room;

// The room's broker topic. Each call is one synchronous request on the calling thread; the codes
// are the broker's (0 accepted).
class RoomTopic {
public:
    virtual ~RoomTopic() = default;
    virtual int registerTopic() = 0;
    virtual int subscribe() = 0;
    virtual int unSubscribe() = 0;
    virtual int unregisterTopic() = 0;
    // The server's id of the topic; empty until registered.
    virtual QString registredID() const = 0;
    // The login the broker holds as the registered topic's owner (the login that created it); a
    // null text when the broker could not tell.
    virtual QString serverOwner() = 0;
    // Makes an event of that name, description and data and publishes it on the topic.
    virtual int publishEvent(const QString& name, const QString& description, const QByteArray& data) = 0;
};

// The room's repository entries (scope and leases are the room's business, not the fakes').
class RoomRepository {
public:
    virtual ~RoomRepository() = default;
    // Every entry matching the request; nothing when the repository could not be asked.
    virtual std::optional<tavmesh::ResourceDescriptionList>
    discover(const std::shared_ptr<tavmesh::ResourceDescription>& request) = 0;
    // Raises the entry's version and writes it with the version check; the uid, or a null text.
    virtual QString update(const std::shared_ptr<tavmesh::ResourceDescription>& entry) = 0;
    // Writes the entry as it is, without the version check; the uid, or a null text.
    virtual QString registerEntry(const std::shared_ptr<tavmesh::ResourceDescription>& entry) = 0;
    virtual bool unregister(const QString& uid) = 0;
};

// The session as a room sees it.
class RoomSession {
public:
    virtual ~RoomSession() = default;
    // Who this member is; any field may be null when the session is not signed in.
    virtual VoiceIdentity identity() const = 0;
    // The login the session signed in to the servers with; null when not signed in.
    virtual QString login() const = 0;
    // A topic of that name bound to the session's broker; null without a broker.
    virtual std::shared_ptr<RoomTopic> makeTopic(const QString& roomName) = 0;
    // Null without a discovery manager.
    virtual std::shared_ptr<RoomRepository> repository() = 0;
    virtual void setCurrentRoom(const std::shared_ptr<Room>& room) = 0;
    // Forgets the room when it is still the current one (a newer room stays).
    virtual void forgetRoom(const Room* room) = 0;
};

} // namespace sondrel
