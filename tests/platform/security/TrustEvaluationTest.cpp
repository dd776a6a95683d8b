#include "platform/security/TrustEvaluation.h"

#include "tests/support/TestPki.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace tavmesh::platform;
using tavmesh::test::TestPki;

namespace {

TrustResult evaluate(const QByteArray& certPem, const QList<QByteArray>& anchorPems,
                     const QDateTime& at = QDateTime()) {
    auto trust = TrustEvaluation::create(OpenSsl::certificateFromPem(certPem));
    if (!trust) {
        return TrustResult::OtherError;
    }
    QList<X509Ptr> anchors;
    for (const QByteArray& pem : anchorPems) {
        anchors << OpenSsl::certificateFromPem(pem);
    }
    trust->setAnchorCertificates(anchors);
    trust->setVerificationTime(at);
    TrustResult result = TrustResult::OtherError;
    EXPECT_EQ(trust->evaluate(&result), 0);
    return result;
}

} // namespace

TEST(TrustEvaluation, OnlyPathsToTheGivenAnchorAreValid) {
    const TestPki& pki = TestPki::shared();
    struct Case {
        const char* name;
        QByteArray certificate;
        QList<QByteArray> anchors;
        TrustResult expected;
    };
    const Case cases[] = {
        {"issued by root", pki.server.certificate, {pki.root.certificate}, TrustResult::Unspecified},
        {"the root itself", pki.root.certificate, {pki.root.certificate}, TrustResult::Unspecified},
        {"host names are not checked",
         pki.wrongHostServer.certificate,
         {pki.root.certificate},
         TrustResult::Unspecified},
        {"intermediate alone",
         pki.intermediate.certificate,
         {pki.root.certificate},
         TrustResult::Unspecified},
        {"no intermediates are used",
         pki.chainedServer.certificate,
         {pki.root.certificate},
         TrustResult::RecoverableTrustFailure},
        {"expired",
         pki.expiredServer.certificate,
         {pki.root.certificate},
         TrustResult::RecoverableTrustFailure},
        {"foreign CA",
         pki.foreignServer.certificate,
         {pki.root.certificate},
         TrustResult::RecoverableTrustFailure},
        {"no anchors", pki.server.certificate, {}, TrustResult::RecoverableTrustFailure},
        {"foreign root itself",
         pki.foreignRoot.certificate,
         {pki.root.certificate},
         TrustResult::RecoverableTrustFailure},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(evaluate(c.certificate, c.anchors), c.expected) << c.name;
    }
}

TEST(TrustEvaluation, VerificationTimeIsInjectable) {
    const TestPki& pki = TestPki::shared();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    EXPECT_EQ(evaluate(pki.expiredServer.certificate, {pki.root.certificate}, now.addDays(-10)),
              TrustResult::Unspecified);
    EXPECT_EQ(evaluate(pki.server.certificate, {pki.root.certificate}, now.addYears(20)),
              TrustResult::RecoverableTrustFailure);
}

TEST(TrustEvaluation, SystemCertificateLocationsPlayNoPart) {
    const TestPki& pki = TestPki::shared();
    QTemporaryDir dir;
    QFile file(dir.path() + QStringLiteral("/foreign.pem"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(pki.foreignRoot.certificate);
    file.close();
    qputenv("SSL_CERT_FILE", QFile::encodeName(file.fileName()));
    qputenv("SSL_CERT_DIR", QFile::encodeName(dir.path()));
    EXPECT_EQ(evaluate(pki.foreignServer.certificate, {pki.root.certificate}),
              TrustResult::RecoverableTrustFailure);
    EXPECT_EQ(evaluate(pki.foreignServer.certificate, {}), TrustResult::RecoverableTrustFailure);
    qunsetenv("SSL_CERT_FILE");
    qunsetenv("SSL_CERT_DIR");
    EXPECT_FALSE(TrustEvaluation::create(nullptr));
}
