#pragma once

#include "core/TAVURL.h"
#include "discovery/ResolvInfo.h"

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace tavmesh {

// Naming of endpoint addresses: registration of where an endpoint can be reached (once, or renewed
// until unregistered) and resolution of destinations. Any thread.
class NamingInterface {
public:
    virtual ~NamingInterface() = default;

    // Passes the repository address to the discovery manager.
    virtual void setRemoteRepository(const QString& repository) = 0;
    // One registration with that lease, not renewed. Nothing for `addresses` or a null proxy
    // address is refused.
    virtual bool registerDestinationSingleWithTAVRUL(const std::shared_ptr<TAVURL>& tavurl,
                                                     const std::optional<QStringList>& addresses, int port,
                                                     const QString& proxyAddress, int timeout) = 0;
    // Registers now and renews the registration until it is unregistered.
    virtual bool registerMappingLoopWithTAVURL(const std::shared_ptr<TAVURL>& tavurl,
                                               const std::optional<QStringList>& addresses, int port,
                                               const QString& proxyAddress) = 0;
    // Stops the renewal and removes the registration.
    virtual bool unregisterDestination(const std::shared_ptr<TAVURL>& tavurl) = 0;
    // As solveDestinations with one destination; none for a null one.
    virtual ResolvInfoList solveDestination(const std::shared_ptr<TAVURL>& destination, int timeout,
                                            bool useCache) = 0;
    // One record per "address" resource found, in the discovery manager's order; never nothing, but
    // empty when nothing was found. A pattern destination may give several.
    virtual ResolvInfoList solveDestinations(const QList<std::shared_ptr<TAVURL>>& destinations, int timeout,
                                             bool useCache) = 0;
};

} // namespace tavmesh
