#pragma once

#include <QString>
#include <memory>

namespace tavmesh {

class EventNotificationListener;
class TavTopic;

// What the broker manager and the topics rely on of the notifier of a broker name: its status, its
// start and stop, and the subscriptions whose pushed events it delivers to one listener. The
// manager owns its notifier; a notifier holds its manager weakly. Every status change is mirrored
// into the manager (setBrokerStatus) and told to the listener.
class BrokerNotifier {
public:
    // Not started, or terminated: receiver status reports are ignored.
    static constexpr int kStatusStopped = 0;
    // Started with a listener, receiver not running.
    static constexpr int kStatusPaused = 1;
    // A receiver start-up is queued.
    static constexpr int kStatusConnecting = 2;
    // The receiver is up: pushes are expected.
    static constexpr int kStatusRunning = 3;

    virtual ~BrokerNotifier() = default;

    // From stopped, with a listener: keeps the listener (weakly), queues the receiver's start-up and
    // answers YES (connecting); otherwise NO, nothing changed.
    virtual bool startWithCallback(const std::shared_ptr<EventNotificationListener>& listener) = 0;
    // From running: stops the receiver; YES (paused) when it stopped.
    virtual bool pause() = 0;
    // From paused, with a kept listener: queues the start-up again; YES (connecting).
    virtual bool resume() = 0;
    // In any status: stops the receiver and ends at stopped.
    virtual void terminate() = 0;
    // Subscribes the topic under its id (a topic without one changes nothing).
    virtual void subscribeForNotification(const std::shared_ptr<TavTopic>& topic) = 0;
    virtual void unSubscribeFormNotification(const std::shared_ptr<TavTopic>& topic) = 0;
    virtual bool isSubscribe(const QString& topicID) const = 0;
};

} // namespace tavmesh
