/*
 * Checks how the security manager stores, replaces, reads back and deletes symmetric keys,
 * certificates and key pairs. Each test builds a manager with makeManager and judges it by the
 * status returned, by what a later read gives and by the log lines held in capture. The manager
 * works on the fixture's store, which a test can also reach directly, to make removals, additions
 * or reads fail and to count the items left.
 */
#include "core/Base64.h"
#include "platform/security/SecurityStatus.h"
#include "tests/support/SecurityFixture.h"

using namespace tavmesh;
using namespace tavmesh::test;
using platform::OpenSsl;
namespace Status = platform::SecurityStatus;

namespace {

// Parses the two PEM halves separately and joins them without comparing them, so a matching
// certificate and key is up to the pair passed in.
platform::IdentityPtr identityOf(const PemPair& pair) {
    return std::make_shared<platform::Identity>(platform::Identity{
        OpenSsl::certificateFromPem(pair.certificate), OpenSsl::privateKeyFromPem(pair.privateKey)});
}

} // namespace

using SecurityManagerKeys = SecurityFixture;

TEST_F(SecurityManagerKeys, MissingArgumentsAnswerTheirStatus) {
    auto m = makeManager();
    const QString none;
    struct Case {
        const char* name;
        int status;
        int expected;
    };
    // The calls run while this array is initialised, in the order written, and the loop below only
    // compares the results. The last row therefore also relies on the rejected addCertificate and
    // addKeyPair calls having stored nothing that deleteAllCertificates could find.
    const Case cases[] = {
        {"storeSymKey no key", m->storeSymKey({}, "id"), Status::kParam},
        {"storeSymKey no id", m->storeSymKey("k", none), Status::kParam},
        {"deleteSymKeyWithID", m->deleteSymKeyWithID(none), Status::kParam},
        {"addCertificate no certificate", m->addCertificate(nullptr, "alice"), Status::kParam},
        {"addCertificate no user", m->addCertificate(cert(pki.user.certificate), none), Status::kParam},
        {"deleteCertificateFromUser", m->deleteCertificateFromUser(none), Status::kParam},
        {"addKeyPair no identity", m->addKeyPair(nullptr, "alice"), Status::kParam},
        {"addKeyPair no user", m->addKeyPair(identityOf(pki.user), none), Status::kParam},
        {"deleteKeyPairFromUser", m->deleteKeyPairFromUser(none), Status::kParam},
        {"deletePrivateKeyFromUser", m->deletePrivateKeyFromUser(none), Status::kItemNotFound},
        {"deleteAllCertificates on empty store", m->deleteAllCertificates(), Status::kItemNotFound},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.status, c.expected) << c.name;
    }
    EXPECT_FALSE(m->getSymKeyWithID(none));
    EXPECT_FALSE(m->getCertificateFromUser(none));
    EXPECT_FALSE(m->getPrivateKeyFromUser(none));
}

// Storing under an id already in use replaces the key. Deleting an unknown id counts as success
// although an error line is logged, so the status alone does not tell whether a key was there.
TEST_F(SecurityManagerKeys, SymmetricKeysAreReplacedAndDeletedByID) {
    auto m = makeManager();
    const QByteArray first(32, 'a');
    const QByteArray second(32, 'b');
    EXPECT_EQ(m->storeSymKey(first, "chat"), Status::kSuccess);
    EXPECT_EQ(m->storeSymKey(second, "chat"), Status::kSuccess);
    EXPECT_EQ(m->getSymKeyWithID("chat"), second);
    EXPECT_FALSE(m->getSymKeyWithID("other"));
    EXPECT_TRUE(capture.contains("DEBUG -[SecurityManager getSymKeyWithID:] Key not found"));

    EXPECT_EQ(m->deleteSymKeyWithID("other"), Status::kSuccess);
    EXPECT_TRUE(
        capture.contains("ERROR -[SecurityManager deleteSymKeyWithID:] There is no key with ID other"));
    EXPECT_EQ(m->deleteSymKeyWithID("chat"), Status::kSuccess);
    EXPECT_FALSE(m->getSymKeyWithID("chat"));

    // Key bytes never reach the log.
    for (const QString& line : capture.lines()) {
        // The second key is 32 letters b, so a leak could show as plain text or as Base64; each
        // captured line is searched for both.
        EXPECT_FALSE(line.contains(QString::fromLatin1(second)) || line.contains(Base64::encode(second)))
            << line.toStdString();
    }
}

// Each fail field makes the store answer the given status until it is set back to 0. The first two
// blocks also check that the old items survive the failure.
TEST_F(SecurityManagerKeys, StoreFailuresArePassedOn) {
    auto m = makeManager();
    ASSERT_EQ(m->storeSymKey(QByteArray(32, 'a'), "chat"), Status::kSuccess);
    ASSERT_EQ(m->addKeyPair(identityOf(pki.user), "alice"), Status::kSuccess);

    store->failRemove = Status::kIo;
    // A removal that fails during a replacement comes back as kDuplicateItem, with the old item
    // still in place, while a plain delete passes on kIo itself.
    EXPECT_EQ(m->storeSymKey(QByteArray(32, 'b'), "chat"), Status::kDuplicateItem);
    EXPECT_EQ(m->addKeyPair(identityOf(pki.server), "alice"), Status::kDuplicateItem);
    EXPECT_EQ(m->deleteKeyPairFromUser("alice"), Status::kIo);
    store->failRemove = 0;
    EXPECT_EQ(m->getSymKeyWithID("chat"), QByteArray(32, 'a'));
    EXPECT_EQ(X509_cmp(m->getCertificateFromUser("alice").get(), cert(pki.user.certificate).get()), 0);

    store->failAdd = Status::kIo;
    // The -36 in the log line is the kIo injected above. Key 'a' must still be readable
    // afterwards, so a replacement whose add fails may not cost the caller the old key.
    EXPECT_EQ(m->storeSymKey(QByteArray(32, 'c'), "chat"), Status::kIo);
    EXPECT_TRUE(capture.contains(
        "ERROR -[SecurityManager storeSymKey:withID:] Error adding key to the keychain: -36"));
    store->failAdd = 0;
    EXPECT_EQ(m->getSymKeyWithID("chat"), QByteArray(32, 'a'));

    // A store that cannot be read is not "nothing stored".
    store->failCopy = Status::kIo;
    // For items that are merely absent these two deletes answer kSuccess and kNotAvailable, as the
    // neighbouring tests show; an unreadable store has to be told apart from that.
    EXPECT_EQ(m->deleteSymKeyWithID("chat"), Status::kIo);
    EXPECT_EQ(m->deleteCertificateFromUser("alice"), Status::kIo);
    EXPECT_FALSE(m->getSymKeyWithID("chat"));
    EXPECT_TRUE(capture.contains(
        "ERROR -[SecurityManager getSymKeyWithID:] Error retrieving key from the key chain"));
}

// The deletes differ on an absent item: deleteCertificateFromUser answers kNotAvailable,
// deleteKeyPairFromUser kSuccess and deletePrivateKeyFromUser kItemNotFound. Code that looks at
// the status must know which call it made.
TEST_F(SecurityManagerKeys, KeyPairsAndCertificatesShareTheUserName) {
    auto m = makeManager();
    EXPECT_EQ(m->deleteCertificateFromUser("alice"), Status::kNotAvailable);
    EXPECT_TRUE(capture.contains(
        "ERROR -[SecurityManager deleteCertificateFromUser:] There is no certificate for user alice"));
    EXPECT_EQ(m->deleteKeyPairFromUser("alice"), Status::kSuccess);

    ASSERT_EQ(m->addKeyPair(identityOf(pki.user), "alice"), Status::kSuccess);
    const platform::EvpPkey key = m->getPrivateKeyFromUser("alice");
    ASSERT_TRUE(key);
    EXPECT_EQ(X509_check_private_key(cert(pki.user.certificate).get(), key.get()), 1);
    EXPECT_EQ(X509_cmp(m->getCertificateFromUser("alice").get(), cert(pki.user.certificate).get()), 0);

    // A certificate for the same user replaces the pair's certificate and leaves its key.
    ASSERT_EQ(m->addCertificate(cert(pki.server.certificate), "alice"), Status::kSuccess);
    EXPECT_EQ(X509_cmp(m->getCertificateFromUser("alice").get(), cert(pki.server.certificate).get()), 0);
    // The key kept here belongs to the user certificate and not to the server certificate now
    // stored beside it, so only its presence is checked.
    EXPECT_TRUE(m->getPrivateKeyFromUser("alice"));
    // Adding a pair again replaces both halves.
    ASSERT_EQ(m->addKeyPair(identityOf(pki.user), "alice"), Status::kSuccess);
    // One certificate and one private key remain; a third item would mean that a replaced half had
    // been left behind.
    EXPECT_EQ(store->items().size(), 2);

    EXPECT_EQ(m->deleteKeyPairFromUser("alice"), Status::kSuccess);
    EXPECT_FALSE(m->getPrivateKeyFromUser("alice"));
    EXPECT_TRUE(capture.contains("DEBUG -[SecurityManager getPrivateKeyFromUser:] Key pair not found"));
    EXPECT_EQ(m->deletePrivateKeyFromUser("alice"), Status::kItemNotFound);
    EXPECT_TRUE(
        capture.contains("DEBUG -[SecurityManager deletePrivateKeyFromUser:] Error deleting private key"));
}

TEST_F(SecurityManagerKeys, DeleteAllCertificatesAlsoRemovesTheRoot) {
    writeRootResource(pki.root.certificate);
    auto m = makeManager();
    ASSERT_EQ(m->addCertificate(cert(pki.user.certificate), "alice"), Status::kSuccess);
    // The answer is 4 while the root is stored and 5 after the deletion, which shows that the root
    // went along with alice's certificate.
    ASSERT_EQ(m->verifyCertificate(cert(pki.server.certificate)), 4);
    EXPECT_EQ(m->deleteAllCertificates(), Status::kSuccess);
    EXPECT_FALSE(m->getCertificateFromUser("alice"));
    EXPECT_EQ(m->verifyCertificate(cert(pki.server.certificate)), 5);
}

TEST_F(SecurityManagerKeys, Pkcs12FilesGiveCertificateAndKeyPair) {
    auto m = makeManager();
    const QString password = QString::fromLatin1(TestPki::kPkcs12Password);
    for (const QByteArray& file : {pki.userPkcs12, pki.userPkcs12Legacy}) {
        EXPECT_EQ(X509_cmp(m->loadCertificateFromPKCS12Data(file, password).get(),
                           cert(pki.user.certificate).get()),
                  0);
        const platform::IdentityPtr identity = m->loadKeyPairFromPKCS12Data(file, password);
        ASSERT_TRUE(identity);
        // The second pass stores over the pair added by the first, so this must also succeed for a
        // user who already has one.
        EXPECT_EQ(m->addKeyPair(identity, "alice"), Status::kSuccess);
    }

    EXPECT_FALSE(m->loadCertificateFromPKCS12Data(pki.userPkcs12, "wrong"));
    EXPECT_TRUE(
        capture.contains("ERROR -[SecurityManager loadCertificateFromPKCS12Data:withPassword:] Error loading "
                         "certificate from file: -25293"));
    EXPECT_FALSE(m->loadKeyPairFromPKCS12Data(pki.userPkcs12Legacy, "wrong"));
    EXPECT_TRUE(
        capture.contains("ERROR -[SecurityManager loadKeyPairFromPKCS12Data:withPassword:] Error loading "
                         "private key from file: -25293"));
    // The password is right, but the file gives no identity, so both loaders refuse it, even the
    // one asked just for the certificate.
    EXPECT_FALSE(m->loadKeyPairFromPKCS12Data(pki.certificateOnlyPkcs12, password));
    EXPECT_TRUE(capture.contains(
        "ERROR -[SecurityManager loadKeyPairFromPKCS12Data:withPassword:] Error getting identity"));
    EXPECT_FALSE(m->loadCertificateFromPKCS12Data(pki.certificateOnlyPkcs12, password));
    EXPECT_TRUE(capture.contains(
        "ERROR -[SecurityManager loadCertificateFromPKCS12Data:withPassword:] Error getting identity"));
    for (const QString& line : capture.lines()) {
        EXPECT_FALSE(line.contains(password)) << line.toStdString();
    }
}
