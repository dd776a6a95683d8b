/*
 * Joins a logger chosen by class name with the connection delegate interface, and carries a text
 * tag that its own callbacks never read.
 */
#pragma once

#include "core/LoggableObject.h"
#include "platform/net/UrlConnectionDelegate.h"

#include <QString>

namespace tavmesh {

// A URL connection delegate with the middleware's server certificate check.
class HTTPSConnectionHandler : public LoggableObject, public platform::UrlConnectionDelegate {
public:
    // Without arguments the tag is a null text. A subclass that passes its own class name must
    // give a tag too, since the name comes second.
    explicit HTTPSConnectionHandler(const QString& connectionTag = QString(),
                                    const QString& className = QStringLiteral("HTTPSConnectionHandler"));

    QString connectionTag() const { return _connectionTag; }

    bool connectionCanAuthenticateAgainstProtectionSpace(platform::UrlConnection& connection,
                                                         platform::AuthenticationMethod method) override;
    void connectionDidReceiveAuthenticationChallenge(platform::UrlConnection& connection,
                                                     platform::AuthenticationChallenge& challenge) override;

private:
    // Fixed at construction, so connectionTag() needs no lock.
    const QString _connectionTag;
};

} // namespace tavmesh
