#pragma once

#include "core/Tavmesh.h"

#include <memory>
#include <type_traits>
#include <utility>

namespace tavmesh {

// What a getter of the facade hands out, as the concrete class of the subsystem that provides it.
// Every subsystem that wires into the facade offers its manager this way, as a class operation
// beside the manager's own, so that no caller casts the facade's answer:
//   std::shared_ptr<ExchangeManager> ExchangeManager::fromFacade() {
//       return facadeService<ExchangeManager>(&Tavmesh::exchangeManager);
//   }
// Nothing when the facade gives nothing, or gives an object of another class (a stand-in that was
// installed in the service's slot).
template <class Concrete, class Base, class... Params, class... Args>
std::shared_ptr<Concrete> facadeService(std::shared_ptr<Base> (Tavmesh::*getter)(Params...), Args&&... args) {
    static_assert(std::is_base_of_v<Base, Concrete>, "the facade hands a service out as its base");
    const std::shared_ptr<Tavmesh> facade = Tavmesh::instance();
    return std::dynamic_pointer_cast<Concrete>((facade.get()->*getter)(std::forward<Args>(args)...));
}

} // namespace tavmesh
