/*
 * Builds the tests' certificates and keys when the shared instance is first asked for. Issuers are
 * made before the certificates they sign, and the results are kept as PEM or PKCS#12 bytes, with
 * the root also written to a file. All end certificates use one RSA key, which keeps the slow key
 * generation down to four runs. The helpers throw when a step fails, so tests don't go on with
 * half a set.
 */
#include "tests/support/TestPki.h"

#include "platform/security/CertificateFactory.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <stdexcept>

namespace tavmesh::test {

using platform::CertificateFactory;
using platform::EvpPkey;
using platform::OpenSsl;
using platform::X509Ptr;

namespace {

const QStringList kLoopbackNames{QStringLiteral("localhost")};
const QStringList kLoopbackAddresses{QStringLiteral("127.0.0.1"), QStringLiteral("::1")};

PemPair pem(const X509Ptr& cert, const EvpPkey& key) {
    if (!cert || !key) {
        throw std::runtime_error("test PKI: certificate generation failed");
    }
    return {CertificateFactory::toPem(cert), CertificateFactory::toPem(key)};
}

QByteArray pkcs12(const X509Ptr& cert, const EvpPkey& key, bool legacy) {
    // OpenSSL 3 keeps RC2 in its legacy provider, which must be loaded before the file is created.
    if (legacy && !OpenSsl::ensureLegacyProvider()) {
        throw std::runtime_error("test PKI: legacy provider missing");
    }
    // A value of 0 leaves the cipher to the default of PKCS12_create.
    const int keyNid = legacy ? NID_pbe_WithSHA1And3_Key_TripleDES_CBC : 0;
    const int certNid = legacy ? NID_pbe_WithSHA1And40BitRC2_CBC : 0;
    const EVP_MD* macMd = legacy ? EVP_sha1() : EVP_sha256();
    PKCS12* p12 = PKCS12_create(TestPki::kPkcs12Password, "fixture", key.get(), cert.get(), nullptr, keyNid,
                                certNid, 2048, 1, 0);
    // PKCS12_create has already added a MAC with its default digest; for the legacy file it is
    // replaced by a SHA-1 one over the same password.
    if (!p12 || (legacy && PKCS12_set_mac(p12, TestPki::kPkcs12Password, -1, nullptr, 0, 2048, macMd) != 1)) {
        PKCS12_free(p12);
        throw std::runtime_error("test PKI: PKCS#12 creation failed: " + OpenSsl::takeErrors().toStdString());
    }
    platform::BioPtr bio = OpenSsl::memoryBio();
    i2d_PKCS12_bio(bio.get(), p12);
    PKCS12_free(p12);
    return OpenSsl::contents(bio.get());
}

} // namespace

const TestPki& TestPki::shared() {
    // Initialised once even if several threads call together. If the constructor throws, the next
    // call tries again.
    static const TestPki pki;
    return pki;
}

TestPki::TestPki() {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Starts early enough for the expired certificate's whole validity, from 30 days ago to 1 day
    // ago, to lie within that of its issuer.
    const QDateTime start = now.addDays(-60);
    const QDateTime end = now.addYears(10);

    const EvpPkey rootKey = CertificateFactory::generateRsaKey();
    const EvpPkey intermediateKey = CertificateFactory::generateRsaKey();
    const EvpPkey foreignKey = CertificateFactory::generateRsaKey();
    const EvpPkey leafKey = CertificateFactory::generateRsaKey();

    const X509Ptr rootCert =
        CertificateFactory::makeRootCertificate(rootKey, QStringLiteral("Test Root CA"), start, end);
    root = pem(rootCert, rootKey);
    // A leaf for the loopback names, issued by the given CA.
    const auto loopbackServer = [&](const X509Ptr& issuer, const EvpPkey& issuerKey) {
        return pem(CertificateFactory::issueCertificate(issuer, issuerKey, leafKey,
                                                        QStringLiteral("localhost"), kLoopbackNames,
                                                        kLoopbackAddresses, start, end),
                   leafKey);
    };
    server = loopbackServer(rootCert, rootKey);
    expiredServer = pem(CertificateFactory::issueCertificate(
                            rootCert, rootKey, leafKey, QStringLiteral("localhost"), kLoopbackNames,
                            kLoopbackAddresses, now.addDays(-30), now.addDays(-1)),
                        leafKey);
    // Issuer and dates match those of the good server certificate, so a rejection comes down to
    // the name.
    wrongHostServer =
        pem(CertificateFactory::issueCertificate(rootCert, rootKey, leafKey, QStringLiteral("other.invalid"),
                                                 {QStringLiteral("other.invalid")}, {}, start, end),
            leafKey);

    const X509Ptr foreignCert =
        CertificateFactory::makeRootCertificate(foreignKey, QStringLiteral("Foreign Root CA"), start, end);
    foreignRoot = pem(foreignCert, foreignKey);
    foreignServer = loopbackServer(foreignCert, foreignKey);

    // The trailing true is passed for this certificate alone, the one that goes on to issue
    // another.
    const X509Ptr intermediateCert = CertificateFactory::issueCertificate(
        rootCert, rootKey, intermediateKey, QStringLiteral("Test Intermediate CA"), {}, {}, start, end, true);
    intermediate = pem(intermediateCert, intermediateKey);
    // Holds the leaf only. A server has to send the intermediate certificate after it for clients
    // that know just the root.
    chainedServer = loopbackServer(intermediateCert, intermediateKey);

    const X509Ptr userCert = CertificateFactory::issueCertificate(
        rootCert, rootKey, leafKey, QStringLiteral("alice"), {}, {}, start, end);
    user = pem(userCert, leafKey);
    userPkcs12 = pkcs12(userCert, leafKey, false);
    userPkcs12Legacy = pkcs12(userCert, leafKey, true);
    // With a null key, PKCS12_create writes the certificate alone.
    certificateOnlyPkcs12 = pkcs12(rootCert, nullptr, false);

    // Static, because a local QTemporaryDir would delete the folder when the constructor returns
    // and leave rootPath() naming a missing file.
    static QTemporaryDir dir;
    dir_ = dir.path();
    QFile file(dir_ + QStringLiteral("/root.pem"));
    if (!file.open(QIODevice::WriteOnly) || file.write(root.certificate) != root.certificate.size()) {
        throw std::runtime_error("test PKI: cannot write the root file");
    }
}

QByteArray TestPki::rootPath() const {
    return QFile::encodeName(dir_ + QStringLiteral("/root.pem"));
}

} // namespace tavmesh::test
