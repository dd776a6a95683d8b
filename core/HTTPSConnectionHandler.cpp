/*
 * Hands both authentication callbacks of a URL connection to ServerTrustCheck and keeps no
 * decision of its own. Neither answer depends on which connection asks: the first rests on the
 * authentication method alone, the second on the challenge, with this object's logger passed
 * along.
 */
#include "core/HTTPSConnectionHandler.h"

#include "core/ServerTrustCheck.h"

namespace tavmesh {

HTTPSConnectionHandler::HTTPSConnectionHandler(const QString& connectionTag, const QString& className)
    : LoggableObject(className), _connectionTag(connectionTag) {}

bool HTTPSConnectionHandler::connectionCanAuthenticateAgainstProtectionSpace(
    platform::UrlConnection& connection, platform::AuthenticationMethod method) {
    (void)connection;
    return ServerTrustCheck::canAuthenticate(method);
}

void HTTPSConnectionHandler::connectionDidReceiveAuthenticationChallenge(
    platform::UrlConnection& connection, platform::AuthenticationChallenge& challenge) {
    (void)connection;
    ServerTrustCheck::answerChallenge(
        challenge, log(), "-[HTTPSConnectionHandler connection:didReceiveAuthenticationChallenge:]");
}

} // namespace tavmesh
