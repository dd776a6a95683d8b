#include "broker/BrokerManager.h"

#include "core/Tavmesh.h"

#include <mutex>
#include <optional>

namespace tavmesh {

namespace {

constexpr auto kClassName = "BrokerManager";

// The instance table: made on the first `instanceOf`, dropped by `terminateInstance`.
struct BrokerTable {
    std::recursive_mutex lock;
    std::optional<QHash<QString, std::shared_ptr<BrokerManager>>> managers;
};

BrokerTable& table() {
    static BrokerTable t;
    return t;
}

} // namespace

BrokerManager::BrokerManager(const QString& brokerName)
    : LoggableObject(QLatin1String(kClassName)), _brokerName(brokerName) {}

std::shared_ptr<BrokerManager> BrokerManager::create(const QString& brokerName) {
    return std::make_shared<BrokerManager>(brokerName);
}

std::shared_ptr<BrokerManager> BrokerManager::instanceOf(const QString& brokerName) {
    BrokerTable& t = table();
    std::lock_guard lock(t.lock);
    if (!Tavmesh::isStarted()) {
        return nullptr;
    }
    if (!t.managers) {
        t.managers.emplace();
    }
    if (auto found = t.managers->value(brokerName)) {
        return found;
    }
    auto manager = create(brokerName);
    if (manager) {
        t.managers->insert(brokerName, manager);
    }
    return manager;
}

void BrokerManager::terminateInstance() {
    BrokerTable& t = table();
    std::lock_guard lock(t.lock);
    if (!t.managers) {
        return;
    }
    for (const auto& manager : std::as_const(*t.managers)) {
        manager->dropForTermination();
    }
    t.managers.reset();
}

// The times are dropped without being written, and the notifier (once there is one) is terminated.
void BrokerManager::dropForTermination() {
    _topicLastPulledTime.clear();
}

} // namespace tavmesh
