#pragma once

// Public surface of a room, as the screens use it. The implementation (private members, the
// interfaces through which the room reaches its session, topic and repository) is added behind it;
// these declarations stay as they are.

#include "app/model/RoomCallback.h"
#include "app/model/VoiceManager.h"
#include "discovery/ResourceDescription.h"

#include <QString>
#include <memory>
#include <optional>

namespace tavmesh {
class TavTopicEvent;
}

namespace sondrel {

// One voice room as seen by one member: its repository entry (the inherited fields; one parameter
// per member: name = member address, value = user name) and its broker topic.
class Room : public tavmesh::ResourceDescription, public VoiceRoom, public std::enable_shared_from_this<Room> {
public:
    // Opens the room on the calling (main) thread: topic, repository entry, voice manager.
    // Null when the opening fails (repository unreachable, no valid member address, no session).
    static std::shared_ptr<Room> initWithChannelName(const QString& roomName,
                                                     const std::weak_ptr<RoomCallback>& callback);

    QString roomName() const;
    // The member list as a snapshot taken under the room's lock (params() is the live list).
    tavmesh::ResourceParamList members() const;

    void leaveRoom();
    void addUser(const QString& memberAddress);
    bool rejectUser(const QString& memberAddress);
    // The text of the local notification for the event, or nothing.
    std::optional<QString> handleEvent(const std::shared_ptr<tavmesh::TavTopicEvent>& event);
    void connectSelf() override;

    bool isOwner() const;
    QString getCurrentUserURL() const;
    bool isAuthorized() const;
    void setIsAuthorized(bool authorized);
    bool isPrivate() const;
    void setIsPrivate(bool isPrivate);

    // true when talking started or stopped as asked; false when not admitted or no microphone.
    bool startMicrophone(bool on);
    void startSpeaker(bool on);
    void setIsMicro(bool on);
    void setIsSpeaker(bool on);
    void setIsBip(bool on);
    void setIsProximity(bool on);
    bool isMicro() const;
    bool isSpeaker() const;
    bool isBip() const;
    bool isProximity() const;
};

} // namespace sondrel
