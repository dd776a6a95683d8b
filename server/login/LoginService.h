#pragma once

#include "core/AuthenticationManager.h"
#include "core/LoggableObject.h"
#include "server/login/ChallengeAuthority.h"
#include "server/login/LoginThrottle.h"
#include "server/MessageCodec.h"
#include "server/http/ServletContext.h"
#include "server/login/SessionAuthority.h"
#include "server/store/UserCertificateStore.h"

#include <QString>
#include <chrono>
#include <memory>

namespace tavmesh {
class NetworkMessage;
}

namespace tavmesh::server {

// The three login operations, answered alike at every servlet: the password login against the
// shared login and password, held back after failures (LoginThrottle), and the certificate login,
// whose answer must name the servlet that issued its challenge (ChallengeAuthority) and be signed
// with the key of the user's registered certificate.
class LoginService : public LoggableObject {
public:
    // The operation names and keys are the client's own.
    static constexpr const char* kStartSessionLogin = AuthenticationManager::kStartSessionLogin;
    static constexpr const char* kCertificateStartSessionLogin =
        AuthenticationManager::kCertificateStartSessionLogin;
    static constexpr const char* kCertificateEndSessionLogin =
        AuthenticationManager::kCertificateEndSessionLogin;
    static constexpr const char* kUserIdKey = AuthenticationManager::kUserIdKey;
    static constexpr const char* kPasswordKey = AuthenticationManager::kPasswordKey;

    static constexpr const char* kReasonBadLogin = "Invalid user or password";
    static constexpr const char* kReasonNoCertificate = "No valid certificate for user";
    static constexpr const char* kReasonBadChallenge = "Invalid challenge response";
    static constexpr const char* kReasonNoSession = "Cannot open a session";
    static constexpr const char* kReasonTooManyAttempts = "Too many failed logins: try again later";
    static constexpr const char* kReasonUnknownService = "Not a service of this server";

    struct Credentials {
        QString login;
        QString password;
    };

    LoginService(Credentials credentials, std::shared_ptr<SessionAuthority> sessions,
                 std::shared_ptr<ChallengeAuthority> challenges,
                 std::shared_ptr<const UserCertificateStore> certificates);

    static bool isLoginOperation(const QString& operation);
    // The reply to a login request; servletName only goes into log lines.
    std::shared_ptr<NetworkMessage> handle(const NetworkMessage& request, const ServletContext& context,
                                           const QString& servletName);
    std::optional<QString> sessionUser(const QString& sessionId) const;

private:
    std::shared_ptr<NetworkMessage> passwordLogin(const NetworkMessage& request, const ServletContext& context,
                                                  const QString& servletName);
    std::shared_ptr<NetworkMessage> startCertificateLogin(const NetworkMessage& request,
                                                          const ServletContext& context, const QString& servletName);
    std::shared_ptr<NetworkMessage> endCertificateLogin(const NetworkMessage& request, const ServletContext& context,
                                                        const QString& servletName);
    platform::X509Ptr validCertificateFor(const QString& userName) const;

    const Credentials credentials_;
    const std::shared_ptr<SessionAuthority> sessions_;
    const std::shared_ptr<ChallengeAuthority> challenges_;
    const std::shared_ptr<const UserCertificateStore> certificates_;
    LoginThrottle throttle_;
};

} // namespace tavmesh::server
