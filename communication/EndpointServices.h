#pragma once

#include "discovery/NamingInterface.h"

#include <QStringList>
#include <functional>
#include <memory>

namespace tavmesh {

class NetInfoManager;

// What the endpoints use of their neighbours in the discovery subsystem: the naming service that
// resolves and registers addresses, and the device's IPv4 addresses from the network monitor. By
// default the process's own (NamingManager and NetInfoManager); a test installs its own in their
// place, and then no monitor is made.
//
// Threads: any. Locks: a leaf mutex around the installed sources, never held while one runs.
class EndpointServices {
public:
    using NamingSource = std::function<std::shared_ptr<NamingInterface>()>;
    using AddressSource = std::function<QStringList()>;

    // Null when there is no naming service (the facade is not started).
    static std::shared_ptr<NamingInterface> naming();
    // The monitor, unless a test installed addresses of its own (then null).
    static std::shared_ptr<NetInfoManager> networkMonitor();
    static QStringList networkAddresses();

    // An empty source puts the process's own back; each answers the source it replaced.
    static NamingSource installNaming(NamingSource source);
    static AddressSource installAddresses(AddressSource source);
};

} // namespace tavmesh
