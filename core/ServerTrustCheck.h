#pragma once

#include "core/TavLogger.h"
#include "platform/net/AuthenticationChallenge.h"

#include <memory>

namespace tavmesh {

// The certificate check every server connection of the middleware gets: each certificate the
// server presents is evaluated alone against the middleware's root, and the server's own
// certificate decides. It must also name the host the request went to.
class ServerTrustCheck {
public:
    static constexpr const char* kMoreThanOneCertificate = "Received more than one certificate, expected one";
    static constexpr const char* kCertificateOk = "Certificate OK!";
    static constexpr const char* kCertificateError = "Certificate ERROR!";
    static constexpr const char* kNoValidCertificate = "Couldn't find valid certificate";

    // Only the server-trust method is taken on.
    static bool canAuthenticate(platform::AuthenticationMethod method);
    // Answers the challenge: the credential once when the server's certificate is accepted,
    // otherwise a cancel. The ERROR line about the chain's length goes through log under function.
    static void answerChallenge(platform::AuthenticationChallenge& challenge,
                                const std::shared_ptr<TavLogger>& log, const char* function);
};

} // namespace tavmesh
