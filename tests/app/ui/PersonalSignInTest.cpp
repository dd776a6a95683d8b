// The sign-in screen when each person signs in as themself: the settings carry no shared login,
// the person's key is in this profile's key store and its certificate in the server's folder.
#include "app/model/GlobalClass.h"
#include "app/model/PersonalLogin.h"
#include "app/model/SignIn.h"
#include "core/Tavmesh.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "tests/app/ui/UiFixture.h"

#include <QFile>

namespace sondrel::test {
namespace {

class PersonalSignInTest : public UiFixture {
protected:
    void SetUp() override {
        UiFixture::SetUp();
        const QString path = tavmesh::platform::Paths::resourcesDir() + QStringLiteral("/sondrel.plist");
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        const QVariantMap values{{QStringLiteral("MailDomain"), QLatin1String(kDomain)},
                                 {QStringLiteral("ConnectivityProbeURL"), serverUrl(QStringLiteral("/probe"))}};
        file.write(tavmesh::platform::Plist::toXml(values));
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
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

} // namespace
} // namespace sondrel::test
