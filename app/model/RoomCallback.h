#pragma once

#include <QString>

namespace sondrel {

// What the room and its voice manager report to the room screen. Calls come on whatever thread
// caused them (event deliveries, the adaptation thread, the streaming receiver's thread, the main
// thread); the screen moves to the main thread itself. Held weakly by the room and the voice manager.
class RoomCallback {
public:
    // Codes of roomChangeProperty.
    enum Property : int {
        kPropertyPrivate = 0,
        kPropertySpeaker = 1,
        kPropertyMicrophone = 2,
        kPropertyBeeps = 3,
        kPropertyProximity = 4,
        kPropertyAuthorized = 5,
    };

    virtual ~RoomCallback() = default;

    // Owner only: a newcomer who is not a member asks to enter a private room.
    virtual void userAskToJoinRomm(const QString& memberAddress) = 0;
    // A member was admitted (this member, or another once this member is admitted).
    virtual void userJoinRoom() = 0;
    // A member announced that it left.
    virtual void userLeftRoom() = 0;
    // The same, naming who left: a member, or a newcomer still waiting for the owner's answer.
    virtual void memberLeftRoom(const QString& memberAddress) {
        (void)memberAddress;
        userLeftRoom();
    }
    // The owner closed the room; sent before this member's room is torn down.
    virtual void userCloseRoom() = 0;
    // The owner refused or removed a member.
    virtual void userRejectFromRoom(const QString& memberAddress) = 0;
    // A joiner's request went unanswered for the whole wait: the room was left (no owner answers
    // it, or none is left). Sent after this member's room was torn down.
    virtual void ownerDoesNotAnswer() {}
    // The repository no longer keeps the owner's entry (its program ended without closing the
    // room, or lost the server for longer than the entry's lease): the room was left, as when the
    // owner closes it. Sent after this member's room was torn down.
    virtual void ownerHasGone() {}
    // YES with the talker's member address at the first packet of that talker's burst; NO 1 s after
    // the talker's last packet, with the talker's address while others still talk and with a null
    // text when nobody talks any more (so a single talker's burst ends with a null text).
    virtual void receivingData(bool receiving, const QString& talkerAddress) = 0;
    // One of the properties above was set.
    virtual void roomChangeProperty(int property, bool status) = 0;

    // The sound device could not be opened (or works again): the room still opens and hears
    // nothing; the screen says so. A null text means the device works.
    virtual void voiceDeviceProblem(const QString& problem) { (void)problem; }
    // The room's voice streams or its broker lost the server and are trying again (false), or all
    // reach it again (true). Only changes are told; a room starts reaching it.
    virtual void serverReachable(bool reachable) { (void)reachable; }
};

} // namespace sondrel
