#pragma once

namespace tavmesh {

// What the facade holds of the partnership manager: the subsystem's class derives from it and hands the
// facade its class operations through ServiceRegistry.
class PartnershipManagerBase {
public:
    virtual ~PartnershipManagerBase() = default;
};

} // namespace tavmesh
