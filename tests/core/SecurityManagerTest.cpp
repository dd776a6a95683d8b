/*
 * Tests how the security manager loads PEM certificates and keeps one trusted root, from its
 * installation at creation to the verification that relies on it. makeManager installs the root
 * that writeRootResource has left, so the order of these two calls decides which root a test works
 * with. Managers created one after another share the fixture's store, and a later one sees what an
 * earlier one stored. The last two tests build theirs differently, over a SQLite file and through
 * the shared instance.
 */
#include "platform/runloop/Thread.h"
#include "platform/security/SecurityStatus.h"
#include "platform/security/SqliteKeyStore.h"
#include "tests/support/SecurityFixture.h"

#include <QFile>

using namespace tavmesh;
using namespace tavmesh::test;
using platform::KeyStoreItemClass;
using platform::OpenSsl;
namespace Status = platform::SecurityStatus;

namespace {

const char* const kLoadLine =
    "ERROR -[SecurityManager loadCertificateFromPEMData:] Error loading certificate";

// Matches certificates by name alone, so its count would reveal a second root stored under the
// same name.
platform::KeyStoreQuery rootQuery() {
    return {KeyStoreItemClass::Certificate, std::nullopt, QStringLiteral("tavmeshCA"), std::nullopt};
}

} // namespace

using SecurityManagerRoot = SecurityFixture;

TEST_F(SecurityManagerRoot, PemFilesYieldTheirFirstCertificate) {
    auto manager = makeManager();
    const QByteArray root = pki.root.certificate;
    // Takes the text between the header line and the end marker. The header has 27 characters, so
    // with its newline at 27 and the end marker at position e this is mid(28, e - 28).
    const QByteArray body =
        root.mid(root.indexOf('\n') + 1, root.indexOf("-----END") - root.indexOf('\n') - 1);
    struct Case {
        const char* name;
        QByteArray pem;
        QByteArray expected; // PEM of the certificate, or null for none
    };
    const Case cases[] = {
        {"text around it", "subject=Test\r\n" + root + "trailing text\n", root},
        {"two certificates", root + pki.server.certificate, root},
        {"no end line", root.left(root.indexOf("-----END")), {}},
        {"end before begin", "-----END CERTIFICATE-----\n" + body + "-----BEGIN CERTIFICATE-----\n", {}},
        {"body not a certificate", "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n", {}},
        {"private key only", pki.root.privateKey, {}},
    };
    for (const Case& c : cases) {
        capture.clear();
        const platform::X509Ptr loaded = manager->loadCertificateFromPEMData(c.pem);
        // A row written with {} holds a null QByteArray, which selects the branch that expects no
        // certificate and an error line.
        if (c.expected.isNull()) {
            EXPECT_FALSE(loaded) << c.name;
            EXPECT_TRUE(capture.contains(kLoadLine)) << c.name;
        } else {
            ASSERT_TRUE(loaded) << c.name;
            // Comparing DER ignores the text around the PEM block, and in the row with two
            // certificates it shows that the first was taken.
            EXPECT_EQ(OpenSsl::toDer(loaded), OpenSsl::toDer(cert(c.expected))) << c.name;
        }
    }
    capture.clear();
    // Empty input also yields no certificate, but unlike data that fails to parse it is not
    // logged.
    EXPECT_FALSE(manager->loadCertificateFromPEMData({}));
    EXPECT_TRUE(capture.lines().isEmpty());
}

TEST_F(SecurityManagerRoot, CreationInstallsTheBundledRootReplacingAnEarlierOne) {
    writeRootResource(pki.foreignRoot.certificate);
    makeManager();
    writeRootResource(pki.root.certificate);
    auto manager = makeManager();
    // Both managers used the same store, so a count of 1 means that the foreign root was removed
    // and not kept beside the new one.
    EXPECT_EQ(store->count(rootQuery()), 1);
    EXPECT_EQ(OpenSsl::toDer(manager->getTavmeshRootCertificate()),
              OpenSsl::toDer(cert(pki.root.certificate)));

    // A missing file or one without a certificate keeps what is stored.
    writeRootResource({});
    makeManager();
    writeRootResource("no certificate here");
    // Clearing here ties the error line to the creation that follows and not to an earlier one.
    capture.clear();
    auto later = makeManager();
    EXPECT_TRUE(capture.contains(kLoadLine));
    EXPECT_EQ(OpenSsl::toDer(later->getTavmeshRootCertificate()), OpenSsl::toDer(cert(pki.root.certificate)));
}

TEST_F(SecurityManagerRoot, StoringAndDeletingTheRootAnswerStatusCodes) {
    auto manager = makeManager();
    EXPECT_EQ(manager->addTavmeshRootCertificate(nullptr), Status::kParam);
    EXPECT_TRUE(store->items().isEmpty());
    EXPECT_EQ(manager->deleteTavmeshRootCertificate(), Status::kItemNotFound);
    EXPECT_TRUE(capture.contains("ERROR -[SecurityManager deleteTavmeshRootCertificate] Error deleting root "
                                 "certificate from key chain"));
    EXPECT_FALSE(manager->getTavmeshRootCertificate());
    EXPECT_TRUE(
        capture.contains("DEBUG -[SecurityManager getTavmeshRootCertificate] Root certificate not found"));

    EXPECT_EQ(manager->addTavmeshRootCertificate(cert(pki.foreignRoot.certificate)), Status::kSuccess);
    // A removal that fails keeps the old root and adds nothing.
    store->failRemove = Status::kIo;
    EXPECT_EQ(manager->addTavmeshRootCertificate(cert(pki.root.certificate)), Status::kDuplicateItem);
    store->failRemove = 0;
    EXPECT_EQ(OpenSsl::toDer(manager->getTavmeshRootCertificate()),
              OpenSsl::toDer(cert(pki.foreignRoot.certificate)));

    store->failAdd = Status::kIo;
    EXPECT_EQ(manager->addTavmeshRootCertificate(cert(pki.root.certificate)), Status::kIo);
    EXPECT_TRUE(capture.contains("ERROR -[SecurityManager addTavmeshRootCertificate:] Error adding root "
                                 "certificate to the keychain: -36"));
    store->failAdd = 0;
    store->failCopy = Status::kIo;
    // The result is empty just as for an absent root; only the log tells the two apart, with an
    // error line here and a debug line above.
    EXPECT_FALSE(manager->getTavmeshRootCertificate());
    EXPECT_TRUE(capture.contains("ERROR -[SecurityManager getTavmeshRootCertificate] Error retrieving root "
                                 "certificate from the key chain"));
}

TEST_F(SecurityManagerRoot, VerifyCertificateTrustsOnlyTheStoredRoot) {
    writeRootResource(pki.root.certificate);
    auto manager = makeManager();
    struct Case {
        const char* name;
        QByteArray pem;
        int expected;
    };
    // An accepted certificate gives 4 and a refused one 5. The chained server is refused because
    // only its own certificate is passed in and its intermediate is not stored.
    const Case cases[] = {
        {"issued by the root", pki.server.certificate, 4},
        {"host name is not checked", pki.wrongHostServer.certificate, 4},
        {"expired", pki.expiredServer.certificate, 5},
        {"foreign CA", pki.foreignServer.certificate, 5},
        {"needs an intermediate", pki.chainedServer.certificate, 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(manager->verifyCertificate(cert(c.pem)), c.expected) << c.name;
    }
    EXPECT_EQ(manager->verifyCertificate(nullptr), Status::kParam);

    // Handshakes call it on their own threads (joined as a Thread: race checks do not see Qt's own
    // wait for a thread's end).
    int fromThread = -1;
    platform::Thread thread(QStringLiteral("test.handshake"),
                            [&] { fromThread = manager->verifyCertificate(cert(pki.server.certificate)); });
    thread.start();
    thread.join();
    EXPECT_EQ(fromThread, 4);

    // Without a stored root nothing is trusted.
    EXPECT_EQ(manager->deleteTavmeshRootCertificate(), Status::kSuccess);
    EXPECT_EQ(manager->verifyCertificate(cert(pki.server.certificate)), 5);
}

TEST_F(SecurityManagerRoot, ForeignCaInTheSystemCertificateFileIsStillRefused) {
    const QString path = resources.path() + QStringLiteral("/system-ca.pem");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(pki.foreignRoot.certificate);
    file.close();
    // OpenSSL takes its default CA file from this variable. It is set before the manager exists,
    // so neither creation nor verification may pick up the foreign root, and it is unset at the
    // end because it applies to the whole process.
    qputenv("SSL_CERT_FILE", QFile::encodeName(path));
    writeRootResource(pki.root.certificate);
    auto manager = makeManager();
    EXPECT_EQ(manager->verifyCertificate(cert(pki.foreignServer.certificate)), 5);
    EXPECT_EQ(manager->verifyCertificate(cert(pki.foreignRoot.certificate)), 5);
    qunsetenv("SSL_CERT_FILE");
}

TEST_F(SecurityManagerRoot, RootSurvivesInTheFileStoreAcrossProcesses) {
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/Keychain/keychain.sqlite");
    writeRootResource(pki.root.certificate);
    SecurityManager first(std::make_shared<platform::SqliteKeyStore>(path));
    // With the resource gone, the second manager can get the root only from the SQLite file that
    // the first one wrote through a store object of its own.
    writeRootResource({});
    SecurityManager second(std::make_shared<platform::SqliteKeyStore>(path));
    EXPECT_EQ(second.verifyCertificate(cert(pki.server.certificate)), 4);
}

TEST_F(SecurityManagerRoot, InstanceIsMadeOnceOverTheSharedStore) {
    // The shared store has to be in place before the first call to instance, which makes the
    // manager over it and then keeps returning that same one.
    platform::KeyStore::setShared(store);
    writeRootResource(pki.root.certificate);
    const auto first = SecurityManager::instance();
    EXPECT_EQ(first, SecurityManager::instance());
    EXPECT_EQ(store->count(rootQuery()), 1);
    platform::KeyStore::setShared(nullptr);
}
