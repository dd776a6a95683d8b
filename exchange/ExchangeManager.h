#pragma once

#include "core/CommunicationMode.h"
#include "core/LoggableObject.h"
#include "core/ServiceRegistry.h"

#include <QString>
#include <memory>
#include <mutex>

namespace tavmesh {

// Block-wise file exchange between two devices. One per process. Properties are atomic and keep a
// copy of what they are given.
class ExchangeManager : public LoggableObject, public ExchangeManagerBase {
public:
    static std::shared_ptr<ExchangeManager> instance();
    // The facade's exchange manager (configured by the facade) as this class; nothing when the
    // facade gives none, or one of another class.
    static std::shared_ptr<ExchangeManager> fromFacade();

    // Mode 31 (socket first, then proxy); every other property absent.
    ExchangeManager();

    QString proxyAddress() const;
    void setProxyAddress(const QString& proxyAddress) override;
    std::shared_ptr<CommunicationMode> commMode() const;
    void setCommMode(const std::shared_ptr<CommunicationMode>& commMode) override;
    QString userID() const;
    void setUserID(const QString& userID) override;
    QString deviceID() const;
    void setDeviceID(const QString& deviceID) override;

private:
    mutable std::mutex propertiesMutex_;
    std::shared_ptr<CommunicationMode> commMode_;
    QString proxyAddress_;
    QString userID_;
    QString deviceID_;
};

inline const bool kExchangeManagerProvided =
    ServiceRegistry<ExchangeHooks>::provide({&ExchangeManager::instance, {}});

} // namespace tavmesh
