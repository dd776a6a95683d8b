/*
 * Keeps a key pair for each login in the key store and gives out its certificate as PEM.
 * certificate() looks in the store first and makes only what is lacking there, so a later call
 * finds the pair that an earlier one stored.
 */
#include "app/model/PersonalLogin.h"

#include "app/model/MemberAddress.h"
#include "core/SecurityManager.h"
#include "platform/security/CertificateFactory.h"

#include <QDateTime>

namespace sondrel {

using tavmesh::SecurityManager;
using tavmesh::platform::CertificateFactory;

QString PersonalLogin::loginOf(const QString& userName, const QString& mailDomain) {
    return MemberAddress::userField(userName, mailDomain);
}

bool PersonalLogin::hasKey(const QString& login) {
    return !login.isEmpty() && SecurityManager::instance()->getPrivateKeyFromUser(login) != nullptr;
}

QByteArray PersonalLogin::certificate(const QString& login, QString* error) {
    const auto fail = [error](const QString& reason) {
        if (error) {
            *error = reason;
        }
        return QByteArray();
    };
    if (login.isEmpty()) {
        return fail(QStringLiteral("no login"));
    }
    const std::shared_ptr<SecurityManager> security = SecurityManager::instance();
    SecurityManager::EvpPkey key = security->getPrivateKeyFromUser(login);
    if (key) {
        // A key found without its certificate is not replaced: it goes on below and gets a new
        // certificate.
        if (const SecurityManager::X509Ptr kept = security->getCertificateFromUser(login)) {
            return CertificateFactory::toPem(kept);
        }
    } else {
        key = CertificateFactory::generateRsaKey(kKeyBits);
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const auto identity = std::make_shared<tavmesh::platform::Identity>();
    identity->privateKey = key;
    // The validity runs from 3600 seconds before now to 1825 days (5 * 365) after it. A login of
    // 70 characters enters the certificate as its first 64.
    identity->certificate = CertificateFactory::makeSelfSignedCertificate(
        key, login.left(kMaxCommonNameLength), now.addSecs(-kBackdateSeconds), now.addDays(kValidityDays));
    if (!identity->privateKey || !identity->certificate) {
        return fail(QStringLiteral("the key pair for %1 could not be made").arg(login));
    }
    // The PEM goes out only once the store has taken the pair; otherwise the caller would hold a
    // certificate whose private key is lost.
    if (security->addKeyPair(identity, login) != 0) {
        return fail(QStringLiteral("the key store did not keep the key pair for %1").arg(login));
    }
    return CertificateFactory::toPem(identity->certificate);
}

} // namespace sondrel
