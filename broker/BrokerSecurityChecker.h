#pragma once

#include <QString>
#include <memory>

namespace tavmesh {

class TavTopic;
class TavTopicEvent;

// The access checks the broker client makes before it asks the server.
class BrokerSecurityChecker {
public:
    BrokerSecurityChecker() = delete;

    // The owner may always subscribe; anybody else when the topic is readable by all. NO when the
    // login (a null text) or the topic is missing.
    static bool checkTopicSubscription(const QString& userLogin, const std::shared_ptr<TavTopic>& topic);
    // The owner may always publish; anybody else when the topic is writable by all. NO when the
    // event or the topic is missing.
    static bool checkPublishEvent(const std::shared_ptr<TavTopicEvent>& event,
                                  const std::shared_ptr<TavTopic>& topic);
};

} // namespace tavmesh
