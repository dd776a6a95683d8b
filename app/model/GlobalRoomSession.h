#pragma once

#include "app/model/RoomServices.h"

#include <memory>

namespace sondrel {

class GlobalClass;

// The session object as a room sees it: its identity, its broker's topics, its discovery
// manager's repository and its current room.
class GlobalRoomSession : public RoomSession {
public:
    explicit GlobalRoomSession(std::weak_ptr<GlobalClass> session);

    VoiceIdentity identity() const override;
    QString login() const override;
    std::shared_ptr<RoomTopic> makeTopic(const QString& roomName) override;
    std::shared_ptr<RoomRepository> repository() override;
    void setCurrentRoom(const std::shared_ptr<Room>& room) override;
    void forgetRoom(const Room* room) override;

private:
    const std::weak_ptr<GlobalClass> session_;
};

} // namespace sondrel
