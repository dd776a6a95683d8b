/*
 * Forwards a room's requests to the session through a weak pointer that is locked anew on each
 * call, so holding this object does not keep the session alive. Once the session is gone, identity
 * comes back empty, topic and repository come back null, and setting or forgetting a room does
 * nothing; the login is asked of the Tavmesh instance and needs no session.
 */
#include "app/model/GlobalRoomSession.h"

#include "app/model/BrokerRoomTopic.h"
#include "app/model/DiscoveryRoomRepository.h"
#include "app/model/GlobalClass.h"
#include "core/Tavmesh.h"

namespace sondrel {

GlobalRoomSession::GlobalRoomSession(std::weak_ptr<GlobalClass> session) : session_(std::move(session)) {}

VoiceIdentity GlobalRoomSession::identity() const {
    const auto session = session_.lock();
    if (!session) {
        return {};
    }
    return {session->deviceID(), session->userName(), session->mailDomain()};
}

QString GlobalRoomSession::login() const {
    return tavmesh::Tavmesh::instance()->login();
}

std::shared_ptr<RoomTopic> GlobalRoomSession::makeTopic(const QString& roomName) {
    const auto session = session_.lock();
    return session ? BrokerRoomTopic::create(session->brokerManager(), roomName) : nullptr;
}

std::shared_ptr<RoomRepository> GlobalRoomSession::repository() {
    const auto session = session_.lock();
    // Null when the session is gone and also when it has no discovery manager at this moment.
    const auto discovery = session ? session->discoveryManager() : nullptr;
    return discovery ? std::make_shared<DiscoveryRoomRepository>(discovery) : nullptr;
}

void GlobalRoomSession::setCurrentRoom(const std::shared_ptr<Room>& room) {
    if (const auto session = session_.lock()) {
        session->setCurrentRoom(room);
    }
}

void GlobalRoomSession::forgetRoom(const Room* room) {
    if (const auto session = session_.lock()) {
        session->forgetRoom(room);
    }
}

} // namespace sondrel
