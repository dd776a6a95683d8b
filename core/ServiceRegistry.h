#pragma once

#include "core/services/AdaptationManagerBase.h"
#include "core/services/AuthenticationManagerBase.h"
#include "core/services/BrokerManagerBase.h"
#include "core/services/CommunicationManagerBase.h"
#include "core/services/DiscoveryManagerBase.h"
#include "core/services/ExchangeManagerBase.h"
#include "core/services/NamingManagerBase.h"
#include "core/services/NetInfoManagerBase.h"
#include "core/services/PartnershipManagerBase.h"
#include "core/services/PimManagerBase.h"
#include "core/services/SecurityManagerBase.h"

#include <QString>
#include <functional>
#include <memory>
#include <mutex>

namespace tavmesh {

// The class operations of one service as the facade calls them: `instance` (with the arguments the
// service's own operation takes) and, for the services the facade stops, `terminateInstance`.
template <class Base, class... Args> struct ServiceHooks {
    std::function<std::shared_ptr<Base>(Args...)> instance;
    std::function<void()> terminateInstance;
};

using DiscoveryHooks = ServiceHooks<DiscoveryManagerBase>;
using NamingHooks = ServiceHooks<NamingManagerBase>;
using CommunicationHooks = ServiceHooks<CommunicationManagerBase>;
using BrokerHooks = ServiceHooks<BrokerManagerBase, const QString&>; // instanceOf: the broker name
using AuthenticationHooks = ServiceHooks<AuthenticationManagerBase>;
using ExchangeHooks = ServiceHooks<ExchangeManagerBase>;
using AdaptationHooks = ServiceHooks<AdaptationManagerBase>;
using PartnershipHooks = ServiceHooks<PartnershipManagerBase>;
using PimHooks = ServiceHooks<PimManagerBase>;
using SecurityHooks = ServiceHooks<SecurityManagerBase>;
using NetInfoHooks = ServiceHooks<NetInfoManagerBase>;

// Where each subsystem above the core hands its class operations to the facade, so that the core
// never includes them. One slot per hooks type; a service whose slot is empty is not there (its getter
// gives nothing, `stop` skips it). A subsystem provides its hooks from its manager's header:
//   inline const bool kDiscoveryProvided = ServiceRegistry<DiscoveryHooks>::provide(
//       {&DiscoveryManager::instance, &DiscoveryManager::terminateInstance});
// so that every program that uses the manager has them in place before main runs.
template <class Hooks> class ServiceRegistry {
public:
    static Hooks hooks() {
        std::lock_guard lock(mutex());
        return slot();
    }
    // Returns the hooks it replaced (tests put them back).
    static Hooks install(Hooks hooks) {
        std::lock_guard lock(mutex());
        std::swap(slot(), hooks);
        return hooks;
    }
    static bool provide(Hooks hooks) {
        install(std::move(hooks));
        return true;
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static Hooks& slot() {
        static Hooks h;
        return h;
    }
};

} // namespace tavmesh
