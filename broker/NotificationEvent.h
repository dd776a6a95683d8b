/*
 * Pairs a shared event with a topic id, reading and replacing them through read and store; each
 * accessor covers one field, so the pair is not replaced in one step.
 */
#pragma once

#include "broker/BrokerRecord.h"

#include <QString>
#include <memory>

namespace tavmesh {

class TavTopicEvent;

// A received event paired with the id of its topic.
class NotificationEvent : public BrokerRecord {
public:
    // The event stays null until setEvent is called.
    NotificationEvent() = default;
    NotificationEvent(const std::shared_ptr<TavTopicEvent>& event, const QString& topicID);

    std::shared_ptr<TavTopicEvent> event() const { return read(event_); }
    void setEvent(const std::shared_ptr<TavTopicEvent>& event) { store(event_, event); }
    QString topicID() const { return read(topicID_); }
    void setTopicID(const QString& topicID) { store(topicID_, topicID); }

private:
    std::shared_ptr<TavTopicEvent> event_;
    QString topicID_ = QStringLiteral("");
};

} // namespace tavmesh
