#pragma once

namespace tavmesh {

// What the facade holds of the security manager: the subsystem's class derives from it and hands the facade
// its class operations through ServiceRegistry.
class SecurityManagerBase {
public:
    virtual ~SecurityManagerBase() = default;
};

} // namespace tavmesh
