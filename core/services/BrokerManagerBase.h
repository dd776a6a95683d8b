#pragma once

namespace tavmesh {

// What the facade holds of a broker manager: the subsystem's class derives from it and hands the facade its
// class operations through ServiceRegistry.
class BrokerManagerBase {
public:
    virtual ~BrokerManagerBase() = default;
};

} // namespace tavmesh
