#include "server/login/CachedCertificateStore.h"
#include "server/login/CanonicalBase64.h"
#include "server/login/SessionAuthority.h"
#include "server/store/PemFolderCertificateStore.h"
#include "tests/support/TestPki.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <atomic>
#include <optional>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

namespace tavmesh::test {
namespace {

using namespace std::chrono_literals;
using server::CachedCertificateStore;
using server::SessionAuthority;
using Kind = SessionAuthority::Kind;

const QByteArray kSecret(SessionAuthority::kSecretLength, 's');

// Whoever is named has a certificate; every question is counted.
class NamedLogins : public server::UserCertificateStore {
public:
    platform::X509Ptr certificateFor(const QString& userName) const override {
        ++asked;
        return names.contains(userName) ? platform::OpenSsl::adopt(X509_new()) : platform::X509Ptr();
    }
    QSet<QString> names;
    mutable std::atomic<int> asked{0};
};

// A wall clock the test moves.
struct Wall {
    std::chrono::system_clock::time_point at = std::chrono::system_clock::time_point(std::chrono::hours(500000));
    SessionAuthority::WallClock clock() {
        return [this] { return at; };
    }
};

TEST(SessionLifetimeTest, AnIdIsGoodUntilItsExpiryAndNoLongerThanTheLifetimeInForce) {
    Wall wall;
    SessionAuthority::Settings settings;
    settings.lifetime = 60s;
    settings.now = wall.clock();
    const SessionAuthority authority(kSecret, settings);
    const QString id = authority.issue("erin");
    wall.at += 59s;
    EXPECT_EQ(authority.sessionUser(id), QString("erin"));
    wall.at += 1s;
    EXPECT_EQ(authority.sessionUser(id), std::nullopt) << "expired";

    // After a restart with a shorter lifetime, an id issued under the longer one is not kept longer.
    const QString longer = authority.issue("erin");
    settings.lifetime = 10s;
    EXPECT_EQ(SessionAuthority(kSecret, settings).sessionUser(longer), std::nullopt);
    EXPECT_EQ(SessionAuthority(kSecret, settings).sessionUser(SessionAuthority(kSecret, settings).issue("erin")),
              QString("erin"));
}

// The form before ids carried an expiry: the user, a 12-byte nonce and the MAC under the label of
// that form. Refused, so the client signs in again.
TEST(SessionLifetimeTest, IdsOfTheFormWithoutExpiryAreRefused) {
    const QByteArray user = "erin";
    const QByteArray nonce(12, 'n');
    QByteArray input("tavmesh-session-v1");
    input.append('\0').append(user).append('\0').append(nonce);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), kSecret.constData(), int(kSecret.size()), reinterpret_cast<const unsigned char*>(input.constData()),
         size_t(input.size()), digest, &length);
    const QByteArray old = server::CanonicalBase64::encode(user) + '.' + server::CanonicalBase64::encode(nonce) + '.' +
                           server::CanonicalBase64::encode(QByteArray(reinterpret_cast<const char*>(digest), 16));
    EXPECT_EQ(SessionAuthority(kSecret).sessionUser(QString::fromLatin1(old)), std::nullopt);
}

// An id issued before, under the secret of a folder kept across a restart, stays good: its MAC is
// HMAC-SHA256 over the label, the user and the middle part, cut to 16 bytes (made apart, for
// "erin", a day's lifetime from the Wall's start and a nonce of "n"s).
TEST(SessionLifetimeTest, AnIdMadeApartWithTheSameSecretIsRecognisedAndAnAlteredOneIsNot) {
    Wall wall;
    SessionAuthority::Settings settings;
    settings.now = wall.clock();
    const SessionAuthority authority(kSecret, settings);
    const QString id = "ZXJpbg.UAAAAABrSyOAbm5ubm5ubm5ubm5u.xx7nvwf6GTPb1RccLtWMGA";
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(authority.sessionUser(id), QString("erin")) << "asked again, " << i;
    }
    QString altered = id;
    altered[altered.size() - 1] = 'B';
    EXPECT_EQ(authority.sessionUser(altered), std::nullopt);
    EXPECT_EQ(SessionAuthority(QByteArray(SessionAuthority::kSecretLength, 't'), settings).sessionUser(id), std::nullopt)
        << "another secret";

    // Ids checked once are known again on this thread: never for another authority made where
    // the first one was.
    std::optional<SessionAuthority> inPlace;
    inPlace.emplace(kSecret, settings);
    ASSERT_EQ(inPlace->sessionUser(id), QString("erin"));
    inPlace.emplace(QByteArray(SessionAuthority::kSecretLength, 't'), settings);
    EXPECT_EQ(inPlace->sessionUser(id), std::nullopt) << "another secret in the same place";
}

TEST(SessionLifetimeTest, ACertificateLoginsSessionLastsAsLongAsItsCertificate) {
    auto logins = std::make_shared<NamedLogins>();
    logins->names = {"carol@example.org"};
    SessionAuthority::Settings settings;
    settings.personalLogins = logins;
    const SessionAuthority authority(kSecret, settings);
    const QString certificate = authority.issue("carol@example.org", Kind::Certificate);
    const QString password = authority.issue("carol@example.org", Kind::Password);
    EXPECT_EQ(authority.sessionUser(certificate), QString("carol@example.org"));
    logins->names.clear();
    EXPECT_EQ(authority.sessionUser(certificate), std::nullopt) << "the certificate was taken out";
    EXPECT_EQ(authority.sessionUser(password), QString("carol@example.org")) << "a password login's is not";
    EXPECT_EQ(SessionAuthority(kSecret).sessionUser(certificate), std::nullopt) << "no personal logins at all";
}

// The folder's answers are kept: a person's presence costs a stat, not a read of the file, until
// the folder changes or the answer is old.
TEST(CachedCertificateStoreTest, AnswersAreKeptUntilTheFolderChangesOrTheyAge) {
    QTemporaryDir dir;
    const QString path = dir.filePath("carol@example.org.pem");
    const auto write = [&](const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    };
    write(TestPki::shared().user.certificate);

    // Counts the folder's reads.
    struct Counted : server::UserCertificateStore {
        explicit Counted(const QString& folder) : folder(folder) {}
        platform::X509Ptr certificateFor(const QString& userName) const override {
            ++reads;
            return folder.certificateFor(userName);
        }
        server::PemFolderCertificateStore folder;
        mutable std::atomic<int> reads{0};
    };
    auto counted = std::make_shared<Counted>(dir.path());
    CachedCertificateStore::Clock::time_point now{};
    CachedCertificateStore store(counted, dir.path(), [&] { return now; });

    for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(store.hasCertificate("carol@example.org"));
        EXPECT_FALSE(store.hasCertificate("dave@example.org"));
    }
    EXPECT_EQ(counted->reads.load(), 2);

    ASSERT_TRUE(QFile::remove(path));
    EXPECT_FALSE(store.hasCertificate("carol@example.org")) << "a removal is seen at once";
    write(TestPki::shared().user.certificate);
    EXPECT_TRUE(store.hasCertificate("carol@example.org")) << "and so is an addition";

    // A file changed in place leaves the folder as it was: the kept answer ends with its age.
    const int reads = counted->reads.load();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    file.write("not a certificate");
    file.close();
    EXPECT_TRUE(store.hasCertificate("carol@example.org"));
    now += CachedCertificateStore::kAnswerLifetime;
    EXPECT_FALSE(store.hasCertificate("carol@example.org"));
    EXPECT_EQ(counted->reads.load(), reads + 1);
}

} // namespace
} // namespace tavmesh::test
