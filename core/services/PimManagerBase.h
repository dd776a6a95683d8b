#pragma once

namespace tavmesh {

// What the facade holds of the personal-information manager: the subsystem's class derives from it and hands
// the facade its class operations through ServiceRegistry.
class PimManagerBase {
public:
    virtual ~PimManagerBase() = default;
};

} // namespace tavmesh
