#pragma once

#include <QString>

namespace tavmesh {

// What the broker asks of the facade's authentication manager, in one place: the current login and
// the session id of a server.
class BrokerAccess {
public:
    // The login the middleware was started with; a null text when there is none.
    static QString currentLogin();
    // The session id held for the address, else the one a blocking login there obtains; a null text
    // when the login fails or there is no authentication manager.
    static QString sessionIdFor(const QString& serviceURL);
};

} // namespace tavmesh
