/*
 * Decides from the records' own fields whether a login may subscribe to a topic and whether an
 * event may be published to it.
 */
#include "broker/BrokerSecurityChecker.h"

#include "broker/TavTopic.h"
#include "broker/TavTopicEvent.h"

namespace tavmesh {

bool BrokerSecurityChecker::checkTopicSubscription(const QString& userLogin,
                                                   const std::shared_ptr<TavTopic>& topic) {
    if (userLogin.isNull() || !topic) {
        return false;
    }
    return userLogin == topic->owner() || topic->isReadAccessForAll();
}

bool BrokerSecurityChecker::checkPublishEvent(const std::shared_ptr<TavTopicEvent>& event,
                                              const std::shared_ptr<TavTopic>& topic) {
    if (!event || !topic) {
        return false;
    }
    const QString publisher = event->publisher();
    // Without the null test a null publisher would equal a null owner and pass as the owner.
    return (!publisher.isNull() && publisher == topic->owner()) || topic->isWriteAccessForAll();
}

} // namespace tavmesh
