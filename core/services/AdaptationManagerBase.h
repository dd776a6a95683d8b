#pragma once

namespace tavmesh {

// What the facade holds of the adaptation manager: the subsystem's class derives from it and hands the facade
// its class operations through ServiceRegistry.
class AdaptationManagerBase {
public:
    virtual ~AdaptationManagerBase() = default;
};

} // namespace tavmesh
