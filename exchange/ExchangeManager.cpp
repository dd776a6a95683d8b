#include "exchange/ExchangeManager.h"

#include "core/FacadeService.h"

namespace tavmesh {

namespace {

constexpr auto kClassName = "ExchangeManager";
constexpr int kDefaultMode = 31;

} // namespace

std::shared_ptr<ExchangeManager> ExchangeManager::instance() {
    static std::recursive_mutex lock;
    static std::shared_ptr<ExchangeManager> shared;
    std::lock_guard guard(lock);
    if (!shared) {
        shared = std::make_shared<ExchangeManager>();
    }
    return shared;
}

std::shared_ptr<ExchangeManager> ExchangeManager::fromFacade() {
    return facadeService<ExchangeManager>(&Tavmesh::exchangeManager);
}

ExchangeManager::ExchangeManager()
    : LoggableObject(QLatin1String(kClassName)), commMode_(CommunicationMode::create(kDefaultMode)) {}

QString ExchangeManager::proxyAddress() const {
    std::lock_guard lock(propertiesMutex_);
    return proxyAddress_;
}

void ExchangeManager::setProxyAddress(const QString& proxyAddress) {
    std::lock_guard lock(propertiesMutex_);
    proxyAddress_ = proxyAddress;
}

std::shared_ptr<CommunicationMode> ExchangeManager::commMode() const {
    std::lock_guard lock(propertiesMutex_);
    return commMode_;
}

void ExchangeManager::setCommMode(const std::shared_ptr<CommunicationMode>& commMode) {
    auto copy = commMode ? commMode->copy() : nullptr;
    std::lock_guard lock(propertiesMutex_);
    commMode_ = std::move(copy);
}

QString ExchangeManager::userID() const {
    std::lock_guard lock(propertiesMutex_);
    return userID_;
}

void ExchangeManager::setUserID(const QString& userID) {
    std::lock_guard lock(propertiesMutex_);
    userID_ = userID;
}

QString ExchangeManager::deviceID() const {
    std::lock_guard lock(propertiesMutex_);
    return deviceID_;
}

void ExchangeManager::setDeviceID(const QString& deviceID) {
    std::lock_guard lock(propertiesMutex_);
    deviceID_ = deviceID;
}

} // namespace tavmesh
