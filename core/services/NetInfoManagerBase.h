#pragma once

namespace tavmesh {

// What the facade holds of the network interface monitor: the subsystem's class derives from it and hands the
// facade its class operations through ServiceRegistry.
class NetInfoManagerBase {
public:
    virtual ~NetInfoManagerBase() = default;
};

} // namespace tavmesh
