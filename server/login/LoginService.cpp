/*
 * Answers password logins and the two steps of a certificate login, each with either a response or
 * an exception message. The password path asks throttle_ before it compares anything. The
 * certificate path hands out a challenge on the first request; on the second it checks the
 * service, the challenge, the user's certificate and the signature in turn, then spends the
 * challenge. Both paths end at sessions_, which issues the session id. Nothing is kept here
 * between the two certificate requests: the second learns its user from the challenge alone.
 */
#include "server/login/LoginService.h"

#include "core/NetworkMessage.h"
#include "server/ClientText.h"
#include "server/login/CertificateLoginCrypto.h"
#include "server/MessageReplies.h"
#include "server/MessageValues.h"
#include "server/login/ServiceHosts.h"
#include "server/http/SourceAddress.h"

#include <openssl/crypto.h>
#include <optional>

namespace tavmesh::server {

namespace {

constexpr const char* kFunction = "-[LoginService handle]";
constexpr QChar kAnswerSeparator = QLatin1Char('#');
constexpr const char* kRefusedCertificateLogin = "Certificate login refused for user %1 at %2: %3";
// This and the next four texts go to the log only. The client gets one of the kReason texts, which
// for a refused answer is the same whichever check failed.
constexpr const char* kAskedElsewhere = "asked under a host that is not this server's";
constexpr const char* kOtherService = "the answer names another service than the one it came to";
constexpr const char* kChallengeNotGood = "a challenge not ours, for another service, expired or answered";
constexpr const char* kBadAnswer = "bad challenge answer";
constexpr const char* kAnsweredMeanwhile = "the challenge was answered meanwhile";
constexpr const char* kAddressHeld = "Password logins from %1 held back for %2 s after %3 failures";
constexpr const char* kNameHeld =
    "Password logins for user %1 held back for %2 s, from the addresses that failed, after %3 failures";

// Compares the UTF-8 bytes in a time that does not depend on where they differ, so the time taken
// does not show how much of a guess was right. The sizes must be compared first, because
// CRYPTO_memcmp reads the same number of bytes from both sides. A null text equals an empty one
// here, so passwordLogin tests for null itself.
bool sameText(const QString& a, const QString& b) {
    const QByteArray left = a.toUtf8();
    const QByteArray right = b.toUtf8();
    return left.size() == right.size() &&
           CRYPTO_memcmp(left.constData(), right.constData(), size_t(left.size())) == 0;
}

// The client's answer "<random int>#<challenge>#<service URL>".
struct Answer {
    QString challenge;
    QString service;
};

std::optional<Answer> answerParts(const QString& answer) {
    const qsizetype first = answer.indexOf(kAnswerSeparator);
    const qsizetype second = first < 0 ? -1 : answer.indexOf(kAnswerSeparator, first + 1);
    if (second < 0) {
        return std::nullopt;
    }
    bool isNumber = false;
    // The number is only checked for form and its value dropped. An empty text or one beyond the
    // range of int fails too.
    answer.left(first).toInt(&isNumber);
    if (!isNumber) {
        return std::nullopt;
    }
    return Answer{answer.mid(first + 1, second - first - 1), answer.mid(second + 1)};
}

} // namespace

// Sessions and challenges are used without a null test, so both must be set; note that
// ChallengeAuthority::create can return null. The certificate store may be null, in which case
// every certificate login is refused.
LoginService::LoginService(Credentials credentials, std::shared_ptr<SessionAuthority> sessions,
                           std::shared_ptr<ChallengeAuthority> challenges,
                           std::shared_ptr<const UserCertificateStore> certificates)
    : LoggableObject(QStringLiteral("LoginService")), credentials_(std::move(credentials)),
      sessions_(std::move(sessions)), challenges_(std::move(challenges)),
      certificates_(std::move(certificates)) {}

bool LoginService::isLoginOperation(const QString& operation) {
    return operation == QLatin1String(kStartSessionLogin) ||
           operation == QLatin1String(kCertificateStartSessionLogin) ||
           operation == QLatin1String(kCertificateEndSessionLogin);
}

std::shared_ptr<NetworkMessage> LoginService::handle(const NetworkMessage& request, const ServletContext& context,
                                                     const QString& servletName) {
    const QString operation = request.msgOperation();
    if (operation == QLatin1String(kStartSessionLogin)) {
        return passwordLogin(request, context, servletName);
    }
    if (operation == QLatin1String(kCertificateStartSessionLogin)) {
        return startCertificateLogin(request, context, servletName);
    }
    // Whatever is not one of the two operations above lands here, so callers must first let
    // isLoginOperation decide whether a request belongs to this class.
    return endCertificateLogin(request, context, servletName);
}

std::optional<QString> LoginService::sessionUser(const QString& sessionId) const {
    return sessions_->sessionUser(sessionId);
}

std::shared_ptr<NetworkMessage> LoginService::passwordLogin(const NetworkMessage& request,
                                                            const ServletContext& context,
                                                            const QString& servletName) {
    const MessageForm form = context.form();
    const QString user = MessageValues::forKey(request, QString::fromLatin1(kUserIdKey));
    const QString password = MessageValues::forKey(request, QString::fromLatin1(kPasswordKey));
    const QString source = context.remoteAddress();
    // Only the shared login has a password to guess: another name's failures count against its
    // address alone, and cannot push the shared login's count aside.
    const QString guessed = !credentials_.login.isEmpty() && !user.isNull() && sameText(user, credentials_.login)
                                ? credentials_.login
                                : QString();
    // Asked before the password is compared, so a held-back attempt gets the same reply whether
    // its password was right or wrong. Returning here also skips failed(), so such attempts do not
    // raise the counts.
    if (!throttle_.admits(guessed, source)) {
        return MessageReplies::exception(request, form, QString::fromLatin1(kReasonTooManyAttempts));
    }
    // An unset password refuses every password login rather than accepting an empty one.
    const bool accepted = !credentials_.login.isEmpty() && !credentials_.password.isEmpty() &&
                          !user.isNull() && !password.isNull() && sameText(user, credentials_.login) &&
                          sameText(password, credentials_.password);
    if (!accepted) {
        log()->warnMessage(QStringLiteral("Password login refused for user %1 at %2 from %3")
                               .arg(ClientText::forLog(user), servletName, source),
                           kFunction);
        // The flags are set only by the failure that reaches a limit. With a limit of 5 the fifth
        // failure writes the held-back line, and later ones in that window do not write it again.
        const LoginThrottle::Started held = throttle_.failed(guessed, source);
        const LoginThrottle::Limits& limits = throttle_.limits();
        if (held.addressHeld) {
            log()->warnMessage(QString::fromLatin1(kAddressHeld)
                                   .arg(SourceAddress::of(source))
                                   .arg(limits.window.count())
                                   .arg(limits.maxFailuresPerAddress),
                               kFunction);
        }
        if (held.nameHeld) {
            log()->warnMessage(QString::fromLatin1(kNameHeld)
                                   .arg(ClientText::forLog(guessed))
                                   .arg(limits.window.count())
                                   .arg(limits.maxFailuresPerName),
                               kFunction);
        }
        return MessageReplies::exception(request, form, QString::fromLatin1(kReasonBadLogin));
    }
    // The session is issued under the name as the client sent it, which at this point has the same
    // bytes as the configured login.
    const QString sessionId = sessions_->issue(user, SessionAuthority::Kind::Password);
    if (sessionId.isNull()) {
        return MessageReplies::exception(request, form, QString::fromLatin1(kReasonNoSession));
    }
    log()->infoMessage(QStringLiteral("Password login of user %1 at %2").arg(ClientText::forLog(user), servletName), kFunction);
    return MessageReplies::response(request, form, {sessionId});
}

// Gives the certificate only while it is valid now. No store, an empty name and a certificate that
// is not currently valid all come back as a null pointer, so callers have one case to test.
platform::X509Ptr LoginService::validCertificateFor(const QString& userName) const {
    if (!certificates_ || userName.isEmpty()) {
        return {};
    }
    platform::X509Ptr certificate = certificates_->certificateFor(userName);
    return CertificateLoginCrypto::isCurrentlyValid(certificate) ? certificate : platform::X509Ptr();
}

std::shared_ptr<NetworkMessage> LoginService::startCertificateLogin(const NetworkMessage& request,
                                                                    const ServletContext& context,
                                                                    const QString& servletName) {
    // The client reads the challenge in the XML form whatever form it asked in (the streaming
    // proxy's logins ask in the binary form).
    const MessageForm replyForm = MessageForm::Xml;
    const QString user = MessageValues::at(request, 0);
    // The challenge is bound to this servlet's URL as the client named it, which must be ours: a
    // server relaying someone's login would otherwise ask under its own name.
    const QString service = context.serviceUrl();
    if (service.isEmpty()) {
        log()->warnMessage(QString::fromLatin1(kRefusedCertificateLogin)
                               .arg(ClientText::forLog(user), servletName, QString::fromLatin1(kAskedElsewhere)),
                           kFunction);
        return MessageReplies::exception(request, replyForm, QString::fromLatin1(kReasonUnknownService));
    }
    // The certificate is looked at first, so no challenge is made for a user who could not
    // complete the login. A name that issue() turns down gives a null challenge as well, and so
    // shares the reply for a missing certificate.
    const QString challenge = validCertificateFor(user) ? challenges_->issue(user, service) : QString();
    if (challenge.isNull()) {
        log()->warnMessage(QStringLiteral("Certificate login refused for user %1 at %2: no valid certificate")
                               .arg(ClientText::forLog(user), servletName),
                           kFunction);
        return MessageReplies::exception(request, replyForm, QString::fromLatin1(kReasonNoCertificate));
    }
    return MessageReplies::response(request, replyForm, {challenge});
}

// The order of the checks matters. The user is known only from the challenge, so the challenge
// must be read before a certificate can be looked up; the signature needs that certificate; and
// spending comes last, once the answer is proved.
std::shared_ptr<NetworkMessage> LoginService::endCertificateLogin(const NetworkMessage& request,
                                                                  const ServletContext& context,
                                                                  const QString& servletName) {
    const MessageForm form = context.form();
    const QString answer = MessageValues::at(request, 0);
    const QString signature = MessageValues::at(request, 1);
    // Every refused answer leaves through here: the log gets the particular reason, the client the
    // common one.
    const auto refuse = [&](const QString& user, const char* why) {
        log()->warnMessage(QString::fromLatin1(kRefusedCertificateLogin)
                               .arg(ClientText::forLog(user), servletName, QString::fromLatin1(why)),
                           kFunction);
        return MessageReplies::exception(request, form, QString::fromLatin1(kReasonBadChallenge));
    };
    const std::optional<Answer> parts = answerParts(answer);
    const QString service = context.serviceUrl();
    if (!parts || service.isEmpty() || ServiceHosts::normalized(parts->service) != service) {
        return refuse(QString(), kOtherService);
    }
    // Nothing is spent before the answer proves the key: a bad answer cannot take the challenge
    // away from the one it was issued to.
    const ChallengeAuthority::Reading reading = challenges_->check(parts->challenge, service);
    if (reading.verdict != ChallengeAuthority::Verdict::Good) {
        return refuse(reading.user, kChallengeNotGood);
    }
    // Looked up again instead of relying on the first step, because the certificate may have run
    // out since the challenge was issued.
    const platform::X509Ptr certificate = validCertificateFor(reading.user);
    // The signature is checked over the whole answer as received, not over its parts, so it covers
    // the number, the challenge and the service URL together. Passing a normalized URL instead
    // would break good signatures.
    if (!certificate || !CertificateLoginCrypto::verifySignature(certificate, answer, signature)) {
        return refuse(reading.user, kBadAnswer);
    }
    // Two copies of one good answer can both get this far, since check() spends nothing. Only the
    // first spend() succeeds, so one challenge opens at most one session.
    if (!challenges_->spend(reading)) {
        return refuse(reading.user, kAnsweredMeanwhile);
    }
    const QString sessionId = sessions_->issue(reading.user, SessionAuthority::Kind::Certificate);
    // The session id goes back enciphered with the user's certificate, unlike in the password
    // login. If this or issuing the session fails, the challenge is already spent and the client
    // must ask for a new one.
    const QString enciphered =
        sessionId.isNull() ? QString() : CertificateLoginCrypto::encrypt(certificate, sessionId);
    if (enciphered.isNull()) {
        return MessageReplies::exception(request, form, QString::fromLatin1(kReasonNoSession));
    }
    log()->infoMessage(QStringLiteral("Certificate login of user %1 at %2").arg(ClientText::forLog(reading.user), servletName),
                       kFunction);
    return MessageReplies::response(request, form, {enciphered});
}

} // namespace tavmesh::server
