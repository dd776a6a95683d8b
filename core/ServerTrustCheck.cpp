#include "core/ServerTrustCheck.h"

#include "core/SecurityManager.h"
#include "platform/log/LogSink.h"
#include "platform/security/OpenSsl.h"

namespace tavmesh {

namespace {

// The trust results that accept a certificate: proceed, and unspecified (a path to the anchor).
constexpr int kTrustProceed = 1;
constexpr int kTrustUnspecified = 4;

constexpr auto kNoSecurityManagerLine = "No security manager to check the server's certificate";

} // namespace

bool ServerTrustCheck::canAuthenticate(platform::AuthenticationMethod method) {
    return method == platform::AuthenticationMethod::ServerTrust;
}

void ServerTrustCheck::answerChallenge(platform::AuthenticationChallenge& challenge,
                                       const std::shared_ptr<TavLogger>& log, const char* function) {
    const platform::ServerTrust& trust = challenge.serverTrust();
    const int count = trust.certificateCount();
    if (count != 1) {
        log->errorMessage(QString::fromLatin1(kMoreThanOneCertificate), function);
    }
    // The facade's manager, so that one installed there is not bypassed.
    const std::shared_ptr<SecurityManager> security = SecurityManager::fromFacade();
    if (!security) {
        log->errorMessage(QString::fromLatin1(kNoSecurityManagerLine), function);
    }
    bool serverAccepted = false;
    for (int i = 0; security && i < count; ++i) {
        const int result = security->verifyCertificate(platform::OpenSsl::share(trust.certificateAt(i)));
        bool accepted = result == kTrustProceed || result == kTrustUnspecified;
        if (i == 0) {
            // A certificate of the root for some other server does not stand for this one.
            accepted = accepted && trust.certificateNamesHost(0);
            serverAccepted = accepted;
        }
        platform::LogSink::write(accepted ? platform::LogSink::kPlainLevel : platform::LogSink::kLevelWarn,
                                 QString::fromLatin1(accepted ? kCertificateOk : kCertificateError));
    }
    if (serverAccepted) {
        challenge.useCredential();
        return;
    }
    platform::LogSink::write(platform::LogSink::kLevelError, QString::fromLatin1(kNoValidCertificate));
    challenge.cancel();
}

} // namespace tavmesh
