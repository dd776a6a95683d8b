/*
 * Answers the login messages of a servlet, either with a session id or with an exception reply
 * that names the reason. A password login takes one message. A certificate login takes two: the
 * first stores a fresh challenge under the user's name and sends it out, the second takes that
 * challenge back, checks the client's signature over its answer and issues the session. The
 * challenge store is the link between the two messages, so the second step learns the user from it
 * and not from the request.
 */
#include "server/LoginService.h"

#include "core/NetworkMessage.h"
#include "server/ClientText.h"
#include "server/CertificateLoginCrypto.h"
#include "server/MessageReplies.h"
#include "server/MessageValues.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace tavmesh::server {

namespace {

constexpr const char* kFunction = "-[LoginService handle]";
constexpr QChar kAnswerSeparator = QLatin1Char('#');

// Compares the UTF-8 bytes with CRYPTO_memcmp, whose running time does not tell where two texts of
// equal length first differ. The size check must come first, as the comparison reads left.size()
// bytes from both arrays.
bool sameText(const QString& a, const QString& b) {
    const QByteArray left = a.toUtf8();
    const QByteArray right = b.toUtf8();
    return left.size() == right.size() &&
           CRYPTO_memcmp(left.constData(), right.constData(), size_t(left.size())) == 0;
}

// Hex doubles the length, two characters for each random byte, and never contains the answer
// separator, so the challenge comes back whole from the split in challengeOfAnswer. The result is
// null when OpenSSL delivers no random bytes, and the caller must check for that.
QString newChallenge() {
    QByteArray bytes(LoginService::kChallengeBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), int(bytes.size())) != 1) {
        return {};
    }
    return QString::fromLatin1(bytes.toHex());
}

// The challenge inside the client's answer "<random int>#<challenge>#<service URL>".
QString challengeOfAnswer(const QString& answer) {
    // "42#c0ffee#svc" yields "c0ffee". "x#c0ffee#svc" yields null because the first part is no
    // number, and so does "3000000000#c0ffee#svc", whose number does not fit an int. Further
    // separators inside the URL only add parts and do no harm.
    const QStringList parts = answer.split(kAnswerSeparator);
    if (parts.size() < 3) {
        return {};
    }
    bool isNumber = false;
    parts[0].toInt(&isNumber);
    return isNumber ? parts[1] : QString();
}

} // namespace

LoginService::LoginService(Credentials credentials, std::shared_ptr<SessionAuthority> sessions,
                           std::shared_ptr<ChallengeStore> challenges,
                           std::shared_ptr<UserCertificateStore> certificates)
    : LoggableObject(QStringLiteral("LoginService")), credentials_(std::move(credentials)),
      sessions_(std::move(sessions)), challenges_(std::move(challenges)),
      certificates_(std::move(certificates)) {}

bool LoginService::isLoginOperation(const QString& operation) {
    return operation == QLatin1String(kStartSessionLogin) ||
           operation == QLatin1String(kCertificateStartSessionLogin) ||
           operation == QLatin1String(kCertificateEndSessionLogin);
}

// Any operation other than the first two is treated as the end of a certificate login, so callers
// must ask isLoginOperation first.
std::shared_ptr<NetworkMessage> LoginService::handle(const NetworkMessage& request, MessageForm form,
                                                     const QString& servletName) {
    const QString operation = request.msgOperation();
    if (operation == QLatin1String(kStartSessionLogin)) {
        return passwordLogin(request, form, servletName);
    }
    if (operation == QLatin1String(kCertificateStartSessionLogin)) {
        return startCertificateLogin(request, servletName);
    }
    return endCertificateLogin(request, form, servletName);
}

std::optional<QString> LoginService::sessionUser(const QString& sessionId) const {
    return sessions_->sessionUser(sessionId);
}

std::shared_ptr<NetworkMessage> LoginService::passwordLogin(const NetworkMessage& request, MessageForm form,
                                                            const QString& servletName) {
    const QString user = MessageValues::forKey(request, QString::fromLatin1(kUserIdKey));
    const QString password = MessageValues::forKey(request, QString::fromLatin1(kPasswordKey));
    // An unset password refuses every password login rather than accepting an empty one.
    const bool accepted = !credentials_.login.isEmpty() && !credentials_.password.isEmpty() &&
                          !user.isNull() && !password.isNull() && sameText(user, credentials_.login) &&
                          sameText(password, credentials_.password);
    if (!accepted) {
        log()->warnMessage(QStringLiteral("Password login refused for user %1 at %2").arg(ClientText::forLog(user), servletName),
                           kFunction);
        return MessageReplies::exception(request, form, QString::fromLatin1(kReasonBadLogin));
    }
    // A null id means that no session could be issued. The credentials were right, so the client
    // gets a different reason than for a refused login.
    const QString sessionId = sessions_->issue(user);
    if (sessionId.isNull()) {
        return MessageReplies::exception(request, form, QString::fromLatin1(kReasonNoSession));
    }
    log()->infoMessage(QStringLiteral("Password login of user %1 at %2").arg(ClientText::forLog(user), servletName), kFunction);
    return MessageReplies::response(request, form, {sessionId});
}

// Returns a null pointer for every kind of failure: no certificate store, an empty user name, or a
// certificate that is not valid now. Both steps of the certificate login call it, so a certificate
// that expires between them no longer logs its user in.
platform::X509Ptr LoginService::validCertificateFor(const QString& userName) const {
    if (!certificates_ || userName.isEmpty()) {
        return {};
    }
    platform::X509Ptr certificate = certificates_->certificateFor(userName);
    return CertificateLoginCrypto::isCurrentlyValid(certificate) ? certificate : platform::X509Ptr();
}

std::shared_ptr<NetworkMessage> LoginService::startCertificateLogin(const NetworkMessage& request,
                                                                    const QString& servletName) {
    // The client reads the challenge in the XML form whatever form it asked in (the streaming
    // proxy's logins ask in the binary form).
    const MessageForm replyForm = MessageForm::Xml;
    const QString user = MessageValues::at(request, 0);
    const QString challenge = newChallenge();
    // Checked before the challenge is stored, so a refused user takes up no place in the challenge
    // store. A failed random generator gets the same reply as a missing certificate.
    if (!validCertificateFor(user) || challenge.isNull()) {
        log()->warnMessage(QStringLiteral("Certificate login refused for user %1 at %2: no valid certificate")
                               .arg(ClientText::forLog(user), servletName),
                           kFunction);
        return MessageReplies::exception(request, replyForm, QString::fromLatin1(kReasonNoCertificate));
    }
    challenges_->put(challenge, user, ChallengeStore::Clock::now() + kChallengeLifetime);
    return MessageReplies::response(request, replyForm, {challenge});
}

std::shared_ptr<NetworkMessage> LoginService::endCertificateLogin(const NetworkMessage& request,
                                                                  MessageForm form,
                                                                  const QString& servletName) {
    const QString answer = MessageValues::at(request, 0);
    const QString signature = MessageValues::at(request, 1);
    const QString challenge = challengeOfAnswer(answer);
    // The challenge is spent whatever the outcome: one answer per challenge.
    const std::optional<QString> user =
        challenge.isEmpty() ? std::nullopt : challenges_->take(challenge, ChallengeStore::Clock::now());
    // An unknown, expired or already spent challenge leaves the user unset and therefore the
    // certificate null. The test below then refuses it with the same reply as a wrong signature.
    const platform::X509Ptr certificate = user ? validCertificateFor(*user) : platform::X509Ptr();
    // The signature must cover the whole answer, number and URL included, and not just the
    // challenge. Past this test user is certain to hold a value, because the certificate is
    // non-null only then; the dereferences below rely on it.
    if (!certificate || !CertificateLoginCrypto::verifySignature(certificate, answer, signature)) {
        log()->warnMessage(QStringLiteral("Certificate login refused for user %1 at %2: bad challenge answer")
                               .arg(ClientText::forLog(user.value_or(QString())), servletName),
                           kFunction);
        return MessageReplies::exception(request, form, QString::fromLatin1(kReasonBadChallenge));
    }
    const QString sessionId = sessions_->issue(*user);
    // The password login puts the session id into its reply as it is, while here it is enciphered
    // with the user's certificate first. A missing session id and a failed encryption both end as
    // null and share one reply.
    const QString enciphered =
        sessionId.isNull() ? QString() : CertificateLoginCrypto::encrypt(certificate, sessionId);
    if (enciphered.isNull()) {
        return MessageReplies::exception(request, form, QString::fromLatin1(kReasonNoSession));
    }
    log()->infoMessage(QStringLiteral("Certificate login of user %1 at %2").arg(ClientText::forLog(*user), servletName),
                       kFunction);
    return MessageReplies::response(request, form, {enciphered});
}

} // namespace tavmesh::server
