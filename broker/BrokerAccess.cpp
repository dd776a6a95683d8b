#include "broker/BrokerAccess.h"

#include "core/AuthenticationManager.h"
#include "core/Tavmesh.h"

namespace tavmesh {

namespace {

std::shared_ptr<AuthenticationManager> authentication() {
    return std::dynamic_pointer_cast<AuthenticationManager>(Tavmesh::instance()->authenticationManager());
}

} // namespace

QString BrokerAccess::currentLogin() {
    const auto manager = authentication();
    return manager ? manager->userLogin() : QString();
}

QString BrokerAccess::sessionIdFor(const QString& serviceURL) {
    if (serviceURL.isEmpty()) {
        return {};
    }
    const auto manager = authentication();
    return manager ? manager->getSessionIDForService(serviceURL) : QString();
}

} // namespace tavmesh
