/*
 * Lets a room use a broker topic through the RoomTopic interface. Most calls go straight to the
 * TavTopic; looking up the owner and building an event also need the broker manager, so both are
 * kept for the object's life.
 */
#include "app/model/BrokerRoomTopic.h"

#include "app/model/Room.h"
#include "broker/BrokerManager.h"
#include "broker/TavTopic.h"
#include "broker/TavTopicEvent.h"
#include "broker/TavTopicFilter.h"

namespace sondrel {

// Gives null when there is no manager or it makes no topic. The methods use both pointers without
// a check, so objects should come from here.
std::shared_ptr<BrokerRoomTopic> BrokerRoomTopic::create(const std::shared_ptr<tavmesh::BrokerManager>& broker,
                                                         const QString& roomName) {
    if (!broker) {
        return nullptr;
    }
    auto topic = broker->createTavTopicWithName(roomName, QString::fromLatin1(Room::kRoomType));
    if (!topic) {
        return nullptr;
    }
    return std::make_shared<BrokerRoomTopic>(broker, std::move(topic));
}

BrokerRoomTopic::BrokerRoomTopic(std::shared_ptr<tavmesh::BrokerManager> broker,
                                 std::shared_ptr<tavmesh::TavTopic> topic)
    : broker_(std::move(broker)), topic_(std::move(topic)) {}

int BrokerRoomTopic::registerTopic() {
    return topic_->registerTopic();
}

int BrokerRoomTopic::subscribe() {
    return topic_->subscribe();
}

int BrokerRoomTopic::unSubscribe() {
    return topic_->unSubscribe();
}

int BrokerRoomTopic::unregisterTopic() {
    return topic_->unregisterTopic();
}

QString BrokerRoomTopic::registredID() const {
    return topic_->registredID();
}

QString BrokerRoomTopic::serverOwner() {
    // Without an id there is nothing to ask the broker for, and the owner is empty.
    const QString id = topic_->registredID();
    if (id.isEmpty()) {
        return {};
    }
    tavmesh::TavTopicFilter filter;
    filter.setRegistredID(id);
    for (const auto& found : broker_->getTopicsForFilter(filter)) {
        // The id is compared again, so an entry that does not match exactly never supplies the
        // owner.
        if (found && found->registredID() == id) {
            return found->owner();
        }
    }
    return {};
}

int BrokerRoomTopic::publishEvent(const QString& name, const QString& description, const QByteArray& data) {
    const auto event = broker_->createTavEventWithName(name, description, data);
    if (!event) {
        // An event that could not be made is reported with the topic's own failure code, so
        // callers handle one kind of result.
        return tavmesh::TavTopic::kResultFailed;
    }
    return topic_->publishEvent(event);
}

} // namespace sondrel
