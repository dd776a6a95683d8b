/*
 * Fills both fields in the initializer list rather than through store.
 */
#include "broker/NotificationEvent.h"

#include "broker/TavTopicEvent.h"

namespace tavmesh {

NotificationEvent::NotificationEvent(const std::shared_ptr<TavTopicEvent>& event, const QString& topicID)
    : event_(event), topicID_(topicID) {}

} // namespace tavmesh
