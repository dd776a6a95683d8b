#pragma once

#include <QString>
#include <memory>
#include <optional>

namespace tavmesh {

class TavTopic;
class TavTopicEvent;

// The listener of the broker's notifier: offered every pushed or caught-up event, told of each
// status change. Held without ownership; called from the notifier's threads, several at once.
class EventNotificationListener {
public:
    virtual ~EventNotificationListener() = default;

    // The last step of delivering an accepted event.
    virtual void topic(const std::shared_ptr<TavTopic>& topic,
                       const std::shared_ptr<TavTopicEvent>& event) = 0;
    // The first step: NO drops the event.
    virtual bool acceptEventFrom(const QString& publisher) = 0;

    // Optional. Each status change of the notifier (BrokerNotifier's status values).
    virtual void broker(const QString& brokerName, int status) {
        (void)brokerName;
        (void)status;
    }
    // Optional. A text to show as a local notification for the event, or nothing.
    virtual std::optional<QString>
    sendLocalNotificationForTopic(const std::shared_ptr<TavTopic>& topic,
                                  const std::shared_ptr<TavTopicEvent>& event) {
        (void)topic;
        (void)event;
        return std::nullopt;
    }
    // Optional; never sent.
    virtual void removedTopic(const std::shared_ptr<TavTopic>& topic) { (void)topic; }
    virtual void removedEvent(const std::shared_ptr<TavTopicEvent>& event,
                              const std::shared_ptr<TavTopic>& topic) {
        (void)event;
        (void)topic;
    }
};

} // namespace tavmesh
