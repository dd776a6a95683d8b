// The sign-in screen when each person signs in as themself: the settings carry no shared login,
// the person's key is in this profile's key store and its certificate in the server's folder.
#include "app/model/GlobalClass.h"
#include "app/model/PersonalLogin.h"
#include "app/model/SignIn.h"
#include "core/SecurityManager.h"
#include "core/Tavmesh.h"
#include "platform/OwnerOnlyFile.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/security/OpenSsl.h"
#include "tests/app/ui/UiFixture.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <openssl/x509.h>

namespace sondrel::test {
namespace {

// Signs in with settings that hold only a mail domain and a probe address, so the outcome rests on
// the person's own key and certificate. SetUp writes those settings before any sign-in; makeLogin
// then creates the key and, if asked, puts its certificate where the server looks; signing in
// comes last, directly or through expectRefusal. The last test runs the built program as a process
// of its own instead, with a support directory apart from this process's key store.
class PersonalSignInTest : public UiFixture {
protected:
    void SetUp() override {
        UiFixture::SetUp();
        const QString path = tavmesh::platform::Paths::resourcesDir() + QStringLiteral("/sondrel.plist");
        const QVariantMap values{{QStringLiteral("MailDomain"), QLatin1String(kDomain)},
                                 {QStringLiteral("ConnectivityProbeURL"), serverUrl(QStringLiteral("/probe"))}};
        // A failed write is fatal here, and the test body is then skipped rather than run without
        // its settings.
        ASSERT_TRUE(tavmesh::platform::OwnerOnlyFile::write(path, tavmesh::platform::Plist::toXml(values)));
    }
    // The key store outlives the test in this process: the next test must find no key for anna.
    void TearDown() override {
        // Runs after each test, also one that made no key or stopped at a failed assertion.
        tavmesh::SecurityManager::instance()->deleteKeyPairFromUser(QStringLiteral("anna@example.org"));
        UiFixture::TearDown();
    }
    // The person's key pair made in this profile's key store; its certificate given to the server
    // when asked.
    void makeLogin(const QString& login, bool toServer) {
        QString error;
        const QByteArray pem = PersonalLogin::certificate(login, &error);
        ASSERT_FALSE(pem.isEmpty()) << error.toStdString();
        if (toServer) {
            QFile file(usersFolder() + QLatin1Char('/') + login + QStringLiteral(".pem"));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(pem);
        }
    }
    void expectRefusal(const QString& message) {
        // Sign-in takes the short name; the settings' domain makes it the full login.
        EXPECT_FALSE(signIn(QStringLiteral("anna")));
        AlertView* alert = lastAlert();
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->kind(), LoginViewController::kAlertSignInFailed);
        EXPECT_EQ(alert->message(), message);
        EXPECT_FALSE(tavmesh::Tavmesh::isStarted()) << "no other login was tried";
        EXPECT_TRUE(GlobalClass::sharedGlobalClass()->userName().isEmpty());
    }
};

TEST_F(PersonalSignInTest, APersonWithoutAKeyOnThisDeviceIsToldSo) {
    expectRefusal(QString::fromLatin1(SignIn::kNoKeyMessage).arg("anna"));
}

TEST_F(PersonalSignInTest, AKeyWhoseCertificateTheServerLacksIsRefusedByName) {
    makeLogin(QStringLiteral("anna@example.org"), false);
    expectRefusal(QString::fromLatin1(SignIn::kRefusedMessage).arg("anna", "anna@example.org"));
}

TEST_F(PersonalSignInTest, WithItsCertificateOnTheServerThePersonSignsInAsThemself) {
    makeLogin(QStringLiteral("anna@example.org"), true);
    ASSERT_TRUE(signIn(QStringLiteral("anna")));
    EXPECT_EQ(tavmesh::Tavmesh::instance()->login(), "anna@example.org");
    EXPECT_EQ(GlobalClass::sharedGlobalClass()->userName(), "anna");
}

// The program's command that gives a person a login: run as a script runs it, without a window.
TEST_F(PersonalSignInTest, TheProgramMakesThePersonsKeyOnceAndPrintsItsCertificate) {
    QTemporaryDir support;
    const auto run = [&support](const QString& name, QByteArray* out) {
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Without these two variables the program gets neither a display nor a platform plugin
        // picked by the test run, which could hide that it needs a window.
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        environment.insert(QStringLiteral("TAVMESH_RESOURCES_DIR"), tavmesh::platform::Paths::resourcesDir());
        environment.insert(QStringLiteral("TAVMESH_APP_SUPPORT_DIR"), support.path());
        program.setProcessEnvironment(environment);
        program.start(QStringLiteral(SONDREL_PROGRAM),
                      {QStringLiteral("--profile"), QStringLiteral("dora"), QStringLiteral("--login-certificate"), name});
        // EXPECT rather than ASSERT, since ASSERT returns without a value and this lambda must
        // return the exit code.
        EXPECT_TRUE(program.waitForFinished(30000));
        *out = program.readAllStandardOutput();
        return program.exitCode();
    };
    QByteArray first;
    QByteArray second;
    ASSERT_EQ(run(QStringLiteral("dora"), &first), 0);
    // Both runs share one support directory, so the second finds what the first stored.
    ASSERT_EQ(run(QStringLiteral("dora"), &second), 0);
    EXPECT_EQ(first, second) << "the kept key, not a new one";
    const tavmesh::platform::X509Ptr certificate = tavmesh::platform::OpenSsl::certificateFromPem(first);
    ASSERT_TRUE(certificate);
    char subject[256] = {};
    X509_NAME_oneline(X509_get_subject_name(certificate.get()), subject, sizeof subject);
    EXPECT_STREQ(subject, "/CN=dora@example.org");
    EXPECT_FALSE(first.contains("PRIVATE KEY"));
    const QFileInfo store(support.filePath(QStringLiteral("Sondrel/profiles/dora/Tavmesh/Keychain/keychain.sqlite")));
    ASSERT_TRUE(store.exists());
    // Masks out the owner's bits: mode 0600 leaves nothing, while 0640 would leave ReadGroup and
    // fail.
    EXPECT_EQ(store.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
              QFile::Permissions()) << "the key is its owner's only";

    QByteArray refused;
    // A name with a space in it is refused with code 1, and standard output stays empty, so a
    // script that redirects it gets no text in place of a certificate.
    EXPECT_EQ(run(QStringLiteral("dora b"), &refused), 1);
    EXPECT_TRUE(refused.isEmpty());
}

} // namespace
} // namespace sondrel::test
