#pragma once

#include <QString>

namespace tavmesh {

// What the facade holds of the discovery manager: the subsystem's class derives from it and hands the facade
// its class operations through ServiceRegistry.
class DiscoveryManagerBase {
public:
    virtual ~DiscoveryManagerBase() = default;
    virtual void setDefaultDiscoveryScope(int scope) = 0;
    virtual void setRemoteRepositoryURL(const QString& url) = 0;
};

} // namespace tavmesh
