#pragma once

#include <QString>

namespace tavmesh {

// What the facade holds of the authentication manager: the subsystem's class derives from it and hands the
// facade its class operations through ServiceRegistry.
class AuthenticationManagerBase {
public:
    virtual ~AuthenticationManagerBase() = default;
    virtual void setUserLogin(const QString& login) = 0;
    virtual void setUserPassword(const QString& password) = 0;
};

} // namespace tavmesh
