#pragma once

#include "core/CommunicationMode.h"

#include <QString>
#include <memory>

namespace tavmesh {

// What the facade holds of the file exchange manager: the subsystem's class derives from it and hands the
// facade its class operations through ServiceRegistry.
class ExchangeManagerBase {
public:
    virtual ~ExchangeManagerBase() = default;
    virtual void setProxyAddress(const QString& proxyAddress) = 0;
    virtual void setCommMode(const std::shared_ptr<CommunicationMode>& commMode) = 0;
    virtual void setUserID(const QString& userID) = 0;
    virtual void setDeviceID(const QString& deviceID) = 0;
};

} // namespace tavmesh
