#pragma once

#include "platform/security/OpenSsl.h"

#include <QDateTime>
#include <QStringList>

namespace tavmesh::platform {

// Makes keys and X.509 certificates: the server's own certificates and test fixtures.
// Every operation answers an empty handle or empty bytes on failure.
class CertificateFactory {
public:
    static EvpPkey generateRsaKey(int bits = 2048);
    // A self-signed certification authority.
    static X509Ptr makeRootCertificate(const EvpPkey& key, const QString& commonName, QDateTime notBefore,
                                       QDateTime notAfter);
    // A self-signed end-entity certificate for the key (a person's own login certificate).
    static X509Ptr makeSelfSignedCertificate(const EvpPkey& key, const QString& commonName, QDateTime notBefore,
                                             QDateTime notAfter);
    // A certificate for subjectKey signed by issuer; names go into the subject alternative names.
    static X509Ptr issueCertificate(const X509Ptr& issuer, const EvpPkey& issuerKey,
                                    const EvpPkey& subjectKey, const QString& commonName,
                                    const QStringList& dnsNames, const QStringList& ipAddresses,
                                    QDateTime notBefore, QDateTime notAfter, bool isCa = false);
    static QByteArray toPem(const X509Ptr& certificate);
    // The private key, unencrypted PKCS#8.
    static QByteArray toPem(const EvpPkey& key);
};

} // namespace tavmesh::platform
