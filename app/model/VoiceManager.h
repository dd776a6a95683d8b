#pragma once

#include "core/TAVURL.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace sondrel {

class RoomCallback;

// What the voice manager asks of the room that owns it. Held weakly: a voice manager that
// outlives its room (a late receiver start) announces nothing.
class VoiceRoom {
public:
    virtual ~VoiceRoom() = default;
    // The member's voice receiver is up: announce this member ("CONNECT" or "AUTHORIZE").
    virtual void connectSelf() = 0;
    // The voice streams lost the server (false) and are trying again, or reach it again (true).
    virtual void voiceReachable(bool reachable) { (void)reachable; }
};

// Who this member is, for the two addresses the voice manager builds.
struct VoiceIdentity {
    QString deviceID;
    QString userName;
    QString mailDomain;
};

// The room's voice: this member's streaming receiver and sender, the audio unit, the beeps, the
// silence watchdog. The room reaches it through this interface alone, so room tests use a fake.
class VoiceManager {
public:
    virtual ~VoiceManager() = default;

    // This member's receiving (member) address and its sending address.
    virtual QString receiverURL() const = 0;
    virtual QString senderURL() const = 0;

    // Starts (or restarts) this member's voice receiver; once it is up the voice manager calls its
    // room's connectSelf.
    virtual void launchTheReceiver() = 0;
    // Adds member addresses to the destinations of this member's voice; true when added.
    virtual bool addReceivers(const QList<std::shared_ptr<tavmesh::TAVURL>>& receivers) = 0;
    virtual bool addReceiver(const std::shared_ptr<tavmesh::TAVURL>& receiver) = 0;
    // The receiving addresses of the room's admitted members, each time the room's list changes:
    // packets from any other sender are dropped.
    virtual void setRoomMembers(const QStringList& memberAddresses) = 0;

    virtual void startSpeaker(bool on) = 0;
    // true when talking started (on) or stopped (off); false when the microphone could not start.
    virtual bool startMicrophone(bool on) = 0;

    virtual void setIsMicro(bool on) = 0;
    virtual bool isMicro() const = 0;
    virtual void setIsSpeaker(bool on) = 0;
    virtual bool isSpeaker() const = 0;
    virtual void setIsBip(bool on) = 0;
    virtual bool isBip() const = 0;
    virtual void setIsProximity(bool on) = 0;
    virtual bool isProximity() const = 0;

    // Forgets the callback and the room, stops receiving, sending and audio, and clears the
    // process-wide microphone and speaker flags.
    virtual void stop() = 0;
};

// Makes the voice manager of a room at its opening. The addresses are ready on return.
using VoiceManagerFactory = std::function<std::shared_ptr<VoiceManager>(
    const QString& roomName, const VoiceIdentity& identity, const std::weak_ptr<RoomCallback>& callback,
    const std::weak_ptr<VoiceRoom>& room)>;

} // namespace sondrel
