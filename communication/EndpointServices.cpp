/*
 * Picks where endpoints get naming and device addresses: an installed source if there is one,
 * otherwise the process-wide managers. Sources are copied out under the mutex and called after it
 * is released, so one may itself install another without deadlock.
 */
#include "communication/EndpointServices.h"

#include "discovery/NamingManager.h"
#include "discovery/NetInfoManager.h"

#include <mutex>

namespace tavmesh {

namespace {

struct Sources {
    std::mutex mutex;
    EndpointServices::NamingSource naming;
    EndpointServices::AddressSource addresses;
};

Sources& sources() {
    static Sources s;
    return s;
}


} // namespace

std::shared_ptr<NamingInterface> EndpointServices::naming() {
    NamingSource source;
    {
        std::lock_guard lock(sources().mutex);
        source = sources().naming;
    }
    return source ? source() : std::static_pointer_cast<NamingInterface>(NamingManager::instance());
}

std::shared_ptr<NetInfoManager> EndpointServices::networkMonitor() {
    {
        std::lock_guard lock(sources().mutex);
        // Only tests whether a source is set, without running it; returning here avoids asking for
        // the real monitor.
        if (sources().addresses) {
            return nullptr;
        }
    }
    return NetInfoManager::instance();
}

QStringList EndpointServices::networkAddresses() {
    AddressSource source;
    {
        std::lock_guard lock(sources().mutex);
        source = sources().addresses;
    }
    if (source) {
        return source();
    }
    const auto monitor = NetInfoManager::instance();
    // Without a monitor the list is empty.
    return monitor ? monitor->getNetworkAddressesAsString() : QStringList();
}

EndpointServices::NamingSource EndpointServices::installNaming(NamingSource source) {
    std::lock_guard lock(sources().mutex);
    // The replaced source ends up in the parameter, ready to be returned.
    std::swap(sources().naming, source);
    return source;
}

EndpointServices::AddressSource EndpointServices::installAddresses(AddressSource source) {
    std::lock_guard lock(sources().mutex);
    std::swap(sources().addresses, source);
    return source;
}

} // namespace tavmesh
