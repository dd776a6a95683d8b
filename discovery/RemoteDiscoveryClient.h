#pragma once

#include "discovery/ResourceDescription.h"

#include <QString>
#include <optional>

namespace tavmesh {

// What the discovery manager asks of its repository client (NetDiscoveryRemote; fakes in tests).
class RemoteDiscoveryClient {
public:
    virtual ~RemoteDiscoveryClient() = default;

    virtual void setRemoteRepositoryURL(const QString& url) = 0;
    // The repository's first reply parameter, or null.
    virtual QString registerInStore(const QString& storeId, const std::shared_ptr<ResourceDescription>& resource,
                                    int timeoutInSeconds, bool checkVersion) = 0;
    // Nothing when the request failed.
    virtual std::optional<ResourceDescriptionList> discoverInStore(const QString& storeId,
                                                                   const ResourceDescriptionList& templates) = 0;
    virtual bool unregisterInStore(const QString& storeId, const QString& uid) = 0;
    virtual bool unregisterAllResourcesInStore(const QString& storeId) = 0;
};

} // namespace tavmesh
