#pragma once

namespace tavmesh {

// What the facade holds of the communication manager: the subsystem's class derives from it and hands the
// facade its class operations through ServiceRegistry.
class CommunicationManagerBase {
public:
    virtual ~CommunicationManagerBase() = default;
};

} // namespace tavmesh
