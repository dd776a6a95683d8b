#pragma once

#include "core/NetworkMessage.h"

#include <QString>
#include <memory>

namespace tavmesh {

// What the facade holds of the authentication manager: the subsystem's class derives from it and hands the
// facade its class operations through ServiceRegistry. Every client of a server takes its session ids from
// the facade's object through these operations.
class AuthenticationManagerBase {
public:
    virtual ~AuthenticationManagerBase() = default;
    virtual void setUserLogin(const QString& login) = 0;
    virtual void setUserPassword(const QString& password) = 0;
    // The login name the session ids are held for.
    virtual QString userLogin() const = 0;
    // The cached session id for the service URL, else a login there that blocks the caller; null when no
    // login succeeded.
    virtual QString getSessionIDForService(const QString& serviceURL) = 0;
    // The same with the caller's message as the login request: its class chooses the encoding (the stream
    // proxy logs in in the binary form).
    virtual QString getSessionIDForService(const QString& serviceURL,
                                           const std::shared_ptr<NetworkMessage>& message) = 0;
    // Drops the id held for the service URL when it is still sessionID (a server refused it), so that
    // the next ask logs in anew.
    virtual void forgetSessionIDForService(const QString& serviceURL, const QString& sessionID) {
        (void)serviceURL;
        (void)sessionID;
    }
};

} // namespace tavmesh
