#pragma once

#include "communication/MessageCallbackData.h"

#include <memory>
#include <optional>

namespace tavmesh {

class PluginInterface;

// What a plug-in calls on its endpoint and a transport on its plug-in. Every operation is optional:
// each answers whether it is implemented (the defaults answer false and do nothing), so a caller can
// tell a callback that lacks an operation from one that took the call. Statuses are status codes; an
// absent status is allowed.
class MessageCallback {
public:
    virtual ~MessageCallback() = default;

    // A plug-in's transport reported a status (implemented by the endpoints).
    virtual bool newStatus(std::optional<int> status, const std::shared_ptr<PluginInterface>& plugin) {
        (void)status;
        (void)plugin;
        return false;
    }
    // A transport reported a status to its plug-in (implemented by the plug-ins).
    virtual bool newStatus(std::optional<int> status) {
        (void)status;
        return false;
    }
    // One received message (implemented by the endpoints and the plug-ins).
    virtual bool receivedMessage(const std::shared_ptr<MessageCallbackData>& data) {
        (void)data;
        return false;
    }
};

} // namespace tavmesh
