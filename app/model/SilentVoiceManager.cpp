/*
 * Stands in for a voice manager where no sound is wanted: requests about streams and devices are
 * answered without doing anything, while the four options are stored and reported to the room's
 * callback. The room and the callback are held weakly under one mutex, and stop() drops both,
 * after which options are still stored but nobody is told.
 */
#include "app/model/SilentVoiceManager.h"

#include "app/model/MemberAddress.h"
#include "app/model/RoomCallback.h"
#include "platform/runloop/RunLoop.h"

namespace sondrel {

std::shared_ptr<VoiceManager> SilentVoiceManager::create(const QString& roomName, const VoiceIdentity& identity,
                                                         const std::weak_ptr<RoomCallback>& callback,
                                                         const std::weak_ptr<VoiceRoom>& room) {
    return std::make_shared<SilentVoiceManager>(roomName, identity, callback, room);
}

SilentVoiceManager::SilentVoiceManager(const QString& roomName, const VoiceIdentity& identity,
                                       const std::weak_ptr<RoomCallback>& callback,
                                       const std::weak_ptr<VoiceRoom>& room)
    : receiverURL_(MemberAddress::receiver(identity, roomName)),
      senderURL_(MemberAddress::sender(identity, roomName)),
      callback_(callback),
      room_(room) {}

// The weak pointer is copied into the task, which therefore needs neither this object nor its
// mutex when it runs. After stop() the copy is empty and the task does nothing.
void SilentVoiceManager::launchTheReceiver() {
    std::weak_ptr<VoiceRoom> room;
    {
        std::lock_guard lock(mutex_);
        room = room_;
    }
    tavmesh::platform::performOnMainThread([room] {
        if (const auto target = room.lock()) {
            target->connectSelf();
        }
    });
}

// Nothing is kept of the list; the answer only tells whether there was something to add.
bool SilentVoiceManager::addReceivers(const QList<std::shared_ptr<tavmesh::TAVURL>>& receivers) {
    return !receivers.isEmpty();
}

bool SilentVoiceManager::addReceiver(const std::shared_ptr<tavmesh::TAVURL>& receiver) {
    return receiver != nullptr;
}

void SilentVoiceManager::setRoomMembers(const QStringList& memberAddresses) {
    (void)memberAddresses;
}

void SilentVoiceManager::startSpeaker(bool on) {
    (void)on;
}

bool SilentVoiceManager::startMicrophone(bool on) {
    (void)on;
    return true;
}

// The callback is locked into a strong pointer under the mutex and called after its release, so it
// may call back into this manager.
void SilentVoiceManager::report(int property, bool status) {
    std::shared_ptr<RoomCallback> callback;
    {
        std::lock_guard lock(mutex_);
        callback = callback_.lock();
    }
    if (callback) {
        callback->roomChangeProperty(property, status);
    }
}

// Stored before it is reported, so a callback that reads isMicro() sees the new value.
void SilentVoiceManager::setIsMicro(bool on) {
    micro_.store(on);
    report(RoomCallback::kPropertyMicrophone, on);
}

void SilentVoiceManager::setIsSpeaker(bool on) {
    speaker_.store(on);
    report(RoomCallback::kPropertySpeaker, on);
}

void SilentVoiceManager::setIsBip(bool on) {
    bip_.store(on);
    report(RoomCallback::kPropertyBeeps, on);
}

void SilentVoiceManager::setIsProximity(bool on) {
    proximity_.store(on);
    report(RoomCallback::kPropertyProximity, on);
}

void SilentVoiceManager::stop() {
    std::lock_guard lock(mutex_);
    callback_.reset();
    room_.reset();
}

} // namespace sondrel
