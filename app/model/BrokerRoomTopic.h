#pragma once

#include "app/model/RoomServices.h"

#include <memory>

namespace tavmesh {
class BrokerManager;
class TavTopic;
} // namespace tavmesh

namespace sondrel {

// A room's topic on the broker: a TavTopic made by the session's broker manager.
class BrokerRoomTopic : public RoomTopic {
public:
    // The topic named after the room, with the description "Sondrel"; null without a manager.
    static std::shared_ptr<BrokerRoomTopic> create(const std::shared_ptr<tavmesh::BrokerManager>& broker,
                                                   const QString& roomName);

    BrokerRoomTopic(std::shared_ptr<tavmesh::BrokerManager> broker, std::shared_ptr<tavmesh::TavTopic> topic);

    int registerTopic() override;
    int subscribe() override;
    int unSubscribe() override;
    int unregisterTopic() override;
    QString registredID() const override;
    QString serverOwner() override;
    int publishEvent(const QString& name, const QString& description, const QByteArray& data) override;

private:
    const std::shared_ptr<tavmesh::BrokerManager> broker_;
    const std::shared_ptr<tavmesh::TavTopic> topic_;
};

} // namespace sondrel
