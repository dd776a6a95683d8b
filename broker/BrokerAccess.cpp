#include "broker/BrokerAccess.h"

#include "core/Tavmesh.h"

namespace tavmesh {

QString BrokerAccess::currentLogin() {
    const auto manager = Tavmesh::instance()->authenticationManager();
    return manager ? manager->userLogin() : QString();
}

QString BrokerAccess::sessionIdFor(const QString& serviceURL) {
    if (serviceURL.isEmpty()) {
        return {};
    }
    const auto manager = Tavmesh::instance()->authenticationManager();
    return manager ? manager->getSessionIDForService(serviceURL) : QString();
}

} // namespace tavmesh
