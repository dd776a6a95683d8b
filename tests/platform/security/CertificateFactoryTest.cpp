#include "platform/security/CertificateFactory.h"

#include "tests/support/TestPki.h"

#include <QFile>
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

using tavmesh::platform::OpenSsl;
using tavmesh::platform::X509Ptr;
using tavmesh::test::TestPki;

namespace {

QStringList altNames(const X509Ptr& cert) {
    QStringList names;
    auto* sans =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(sans, i);
        if (name->type == GEN_DNS) {
            names << QString::fromLatin1(
                reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)));
        } else if (name->type == GEN_IPADD) {
            names << QStringLiteral("ip/%1").arg(ASN1_STRING_length(name->d.iPAddress));
        }
    }
    GENERAL_NAMES_free(sans);
    return names;
}

bool signedBy(const QByteArray& certPem, const QByteArray& issuerPem) {
    const X509Ptr cert = OpenSsl::certificateFromPem(certPem);
    const X509Ptr issuer = OpenSsl::certificateFromPem(issuerPem);
    return cert && issuer && X509_verify(cert.get(), X509_get0_pubkey(issuer.get())) == 1;
}

} // namespace

TEST(CertificateFactory, FixturesChainAsDescribed) {
    const TestPki& pki = TestPki::shared();
    EXPECT_TRUE(signedBy(pki.root.certificate, pki.root.certificate));
    EXPECT_TRUE(signedBy(pki.server.certificate, pki.root.certificate));
    EXPECT_TRUE(signedBy(pki.intermediate.certificate, pki.root.certificate));
    EXPECT_TRUE(signedBy(pki.chainedServer.certificate, pki.intermediate.certificate));
    EXPECT_TRUE(signedBy(pki.foreignServer.certificate, pki.foreignRoot.certificate));
    EXPECT_FALSE(signedBy(pki.foreignServer.certificate, pki.root.certificate));

    const X509Ptr root = OpenSsl::certificateFromPem(pki.root.certificate);
    const X509Ptr intermediate = OpenSsl::certificateFromPem(pki.intermediate.certificate);
    const X509Ptr server = OpenSsl::certificateFromPem(pki.server.certificate);
    EXPECT_EQ(X509_check_ca(root.get()), 1);
    EXPECT_EQ(X509_check_ca(intermediate.get()), 1);
    EXPECT_EQ(X509_check_ca(server.get()), 0);
    EXPECT_EQ(altNames(server), (QStringList{"localhost", "ip/4", "ip/16"}));
    EXPECT_EQ(altNames(OpenSsl::certificateFromPem(pki.wrongHostServer.certificate)),
              QStringList{"other.invalid"});
    EXPECT_LT(X509_cmp_current_time(
                  X509_get0_notAfter(OpenSsl::certificateFromPem(pki.expiredServer.certificate).get())),
              0);
}

TEST(CertificateFactory, PemFormsRoundTripAndKeysMatch) {
    const TestPki& pki = TestPki::shared();
    EXPECT_TRUE(pki.server.privateKey.startsWith("-----BEGIN PRIVATE KEY-----"));
    const auto key = OpenSsl::privateKeyFromPem(pki.server.privateKey);
    const auto cert = OpenSsl::certificateFromPem(pki.server.certificate);
    ASSERT_TRUE(key && cert);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
    EXPECT_EQ(OpenSsl::certificateFromDer(OpenSsl::toDer(cert)) != nullptr, true);
    EXPECT_EQ(OpenSsl::toDer(OpenSsl::certificateFromDer(OpenSsl::toDer(cert))), OpenSsl::toDer(cert));

    QFile file(QString::fromLocal8Bit(pki.rootPath()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), pki.root.certificate);
}

TEST(CertificateFactory, RefusesMissingInputs) {
    const TestPki& pki = TestPki::shared();
    const auto key = OpenSsl::privateKeyFromPem(pki.root.privateKey);
    const auto now = QDateTime::currentDateTimeUtc();
    EXPECT_FALSE(
        tavmesh::platform::CertificateFactory::makeRootCertificate(nullptr, "x", now, now.addDays(1)));
    EXPECT_FALSE(tavmesh::platform::CertificateFactory::issueCertificate(nullptr, key, key, "x", {}, {}, now,
                                                                         now.addDays(1)));
    EXPECT_TRUE(tavmesh::platform::CertificateFactory::toPem(X509Ptr()).isEmpty());
    // Trailing bytes after one DER certificate are not a certificate.
    EXPECT_FALSE(
        OpenSsl::certificateFromDer(OpenSsl::toDer(OpenSsl::certificateFromPem(pki.root.certificate)) + "x"));
}
