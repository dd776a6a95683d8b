#include "platform/security/Pkcs12.h"

#include "platform/security/SecurityStatus.h"
#include "tests/support/TestPki.h"

#include <gtest/gtest.h>

using namespace tavmesh::platform;
using tavmesh::test::TestPki;

TEST(Pkcs12, ModernAndLegacyFilesGiveTheIdentity) {
    const TestPki& pki = TestPki::shared();
    const X509Ptr expected = OpenSsl::certificateFromPem(pki.user.certificate);
    for (const QByteArray& file : {pki.userPkcs12, pki.userPkcs12Legacy}) {
        QList<Pkcs12Item> items;
        ASSERT_EQ(Pkcs12::import(file, QString::fromLatin1(TestPki::kPkcs12Password), &items), 0);
        ASSERT_EQ(items.size(), 1);
        ASSERT_TRUE(items[0].identity);
        EXPECT_EQ(X509_cmp(items[0].identity->certificate.get(), expected.get()), 0);
        EXPECT_EQ(X509_check_private_key(expected.get(), items[0].identity->privateKey.get()), 1);
    }
}

TEST(Pkcs12, FailuresAndFilesWithoutIdentity) {
    const TestPki& pki = TestPki::shared();
    QList<Pkcs12Item> items;
    EXPECT_EQ(Pkcs12::import(pki.userPkcs12, "wrong", &items), SecurityStatus::kAuthFailed);
    EXPECT_EQ(Pkcs12::import(pki.userPkcs12Legacy, "wrong", &items), SecurityStatus::kAuthFailed);
    EXPECT_EQ(Pkcs12::import("not a pkcs12 file", "x", &items), SecurityStatus::kDecode);
    EXPECT_EQ(Pkcs12::import(pki.userPkcs12.left(pki.userPkcs12.size() / 2), "x", &items),
              SecurityStatus::kDecode);
    EXPECT_EQ(Pkcs12::import({}, "x", &items), SecurityStatus::kParam);
    EXPECT_EQ(Pkcs12::import(QByteArray(Pkcs12::kMaxFileBytes + 1, '0'), "x", &items),
              SecurityStatus::kParam);
    EXPECT_TRUE(items.isEmpty());

    ASSERT_EQ(
        Pkcs12::import(pki.certificateOnlyPkcs12, QString::fromLatin1(TestPki::kPkcs12Password), &items), 0);
    ASSERT_EQ(items.size(), 1);
    EXPECT_FALSE(items[0].identity);
    EXPECT_EQ(items[0].certificates.size(), 1);
}
