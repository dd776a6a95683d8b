#pragma once

#include "discovery/ResourceDescription.h"

#include <QString>

namespace tavmesh {

// What the discovery manager asks of its local-network client (NetDiscoveryLocal; fakes in tests).
class LocalDiscoveryClient {
public:
    virtual ~LocalDiscoveryClient() = default;

    // The description's uid once its announcement was sent, else null.
    virtual QString registerInStore(const QString& storeId, const std::shared_ptr<ResourceDescription>& resource,
                                    int timeoutInSeconds, bool checkVersion) = 0;
    // What other devices answered within the whole wait.
    virtual ResourceDescriptionList discoverInStore(const QString& storeId, const ResourceDescriptionList& templates,
                                                    int timeoutInSeconds) = 0;
    // As soon as at least minResults arrived, or at the end of the wait.
    virtual ResourceDescriptionList discoverInStore(const QString& storeId, const ResourceDescriptionList& templates,
                                                    int minResults, int timeoutInSeconds) = 0;
    virtual void terminate() = 0;
};

} // namespace tavmesh
