#pragma once

namespace tavmesh {

// What the facade holds of the naming manager: the subsystem's class derives from it and hands the facade its
// class operations through ServiceRegistry.
class NamingManagerBase {
public:
    virtual ~NamingManagerBase() = default;
    virtual void setNamingScope(int scope) = 0;
};

} // namespace tavmesh
