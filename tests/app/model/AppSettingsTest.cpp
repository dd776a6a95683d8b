// The application's settings file: where it is found, who may read it, which values it takes.
#include "app/model/AppSettings.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/log/LogSink.h"
#include "tests/support/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace sondrel {
namespace {

// Distinctive enough that finding it in an error or a log line can only mean the password leaked.
constexpr auto kSecret = "pa55-w0rd";

// Each test has its own temporary folder, deleted with the fixture. All writes go to one path in
// it, so a test holds one settings file at a time.
class Settings : public ::testing::Test {
protected:
    // A complete set that loads. Tests change or remove single entries, so that a refusal can be
    // traced to that change.
    QVariantMap good() const {
        return {{"RepositoryLogin", "alice@example.org"},
                {"RepositoryPassword", kSecret},
                {"MailDomain", "sondrel.example.org"},
                {"ConnectivityProbeURL", "https://127.0.0.1:8443/probe"}};
    }
    QString write(const QVariantMap& values, QFileDevice::Permissions permissions = QFileDevice::ReadOwner |
                                                                                    QFileDevice::WriteOwner) {
        return writeBytes(tavmesh::platform::Plist::toXml(values), permissions);
    }
    // Takes raw bytes so that tests can also write files that are no valid property list. Each
    // call replaces the file of the call before, so a returned path shows the newest content.
    QString writeBytes(const QByteArray& bytes,
                       QFileDevice::Permissions permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner) {
        const QString path = dir_.filePath("sondrel.plist");
        QFile::remove(path);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        // Set explicitly because the permissions of a newly created file depend on the umask of
        // the process running the tests.
        QFile::setPermissions(path, permissions);
        return path;
    }
    QTemporaryDir dir_;
};

TEST_F(Settings, AnOwnerOnlyFileWithGoodValuesIsRead) {
    QString error;
    const auto settings = AppSettings::loadFrom(write(good()), &error);
    ASSERT_TRUE(settings) << error.toStdString();
    EXPECT_EQ(settings->repositoryLogin, "alice@example.org");
    EXPECT_EQ(settings->repositoryPassword, kSecret);
    EXPECT_EQ(settings->mailDomain, "sondrel.example.org");
    EXPECT_EQ(settings->probeURL, "https://127.0.0.1:8443/probe");
}

TEST_F(Settings, BadFilesAndValuesAreRefusedWithAReasonThatNeverShowsThePassword) {
    struct Case {
        const char* what;
        // Null in the rows about permissions: their values stay good, so only the file mode can
        // cause the refusal.
        const char* key;
        QVariant value; // a null variant removes the key
        QFileDevice::Permissions permissions;
    };
    const auto owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    // Each row spoils one thing. The rows with 42 store a number, which must be refused rather
    // than converted to the text "42".
    const Case cases[] = {
        {"readable by the group", nullptr, {}, owner | QFileDevice::ReadGroup},
        {"readable by others", nullptr, {}, owner | QFileDevice::ReadOther},
        {"a login that is no e-mail address", "RepositoryLogin", "alice", owner},
        {"a login with two at signs", "RepositoryLogin", "a@b@example.org", owner},
        {"no password", "RepositoryPassword", {}, owner},
        {"an empty password", "RepositoryPassword", "", owner},
        {"a mail domain with a dash", "MailDomain", "my-domain.org", owner},
        {"a mail domain with a slash", "MailDomain", "example.org/x", owner},
        {"no mail domain", "MailDomain", {}, owner},
        {"a probe that is no web address", "ConnectivityProbeURL", "file:///etc/passwd", owner},
        {"a password that is no text", "RepositoryPassword", 42, owner},
        {"a login that is no text", "RepositoryLogin", 42, owner},
    };
    // Has to exist before the first load, as the check at the end covers the log lines of every
    // load in this test.
    tavmesh::platform::LogCapture log;
    for (const Case& c : cases) {
        QVariantMap values = good();
        if (c.key) {
            if (c.value.isNull()) {
                values.remove(QString::fromLatin1(c.key));
            } else {
                values.insert(QString::fromLatin1(c.key), c.value);
            }
        }
        QString error;
        EXPECT_FALSE(AppSettings::loadFrom(write(values, c.permissions), &error)) << c.what;
        // The reason says which file and which key.
        EXPECT_TRUE(error.contains(dir_.filePath("sondrel.plist"))) << c.what;
        if (c.key) {
            EXPECT_TRUE(error.contains(QString::fromLatin1(c.key))) << c.what << ": " << error.toStdString();
        }
        // Matters most in rows that leave the password good and spoil something else: the loader
        // has the real password at hand while it words the reason.
        EXPECT_FALSE(error.contains(QString::fromLatin1(kSecret))) << c.what;
    }
    // From here on the file as a whole is at fault: it is missing, has an array at its root, or
    // breaks off in the middle. No key can be named, so the kind of fault is checked instead.
    QString error;
    EXPECT_FALSE(AppSettings::loadFrom(dir_.filePath("missing.plist"), &error));
    EXPECT_TRUE(error.contains("missing"));
    EXPECT_FALSE(AppSettings::loadFrom(writeBytes("<plist><array/></plist>"), &error));
    EXPECT_TRUE(error.contains("no dictionary")) << error.toStdString();
    // What the reader found wrong is passed on.
    EXPECT_FALSE(AppSettings::loadFrom(writeBytes("<plist><dict><key>MailDomain</key>"), &error));
    EXPECT_TRUE(error.contains("isn't in the correct format")) << error.toStdString();
    for (const QString& line : log.lines()) {
        EXPECT_FALSE(line.contains(QString::fromLatin1(kSecret)));
    }
}

// The login and password are optional only as a pair: both present give a shared login, both
// absent a personal one, and one alone is refused.
TEST_F(Settings, WithoutTheSharedLoginEachPersonSignsInAsThemself) {
    QVariantMap values = good();
    values.remove("RepositoryLogin");
    values.remove("RepositoryPassword");
    QString error;
    const auto personal = AppSettings::loadFrom(write(values), &error);
    ASSERT_TRUE(personal) << error.toStdString();
    EXPECT_FALSE(personal->sharedLogin());
    EXPECT_TRUE(personal->repositoryLogin.isNull());
    // Rewrites the same file with both entries back, to show that the flag follows the file's
    // content.
    EXPECT_TRUE(AppSettings::loadFrom(write(good()))->sharedLogin());

    // Half of the shared login is a mistake, not the other form.
    values.insert("RepositoryPassword", kSecret);
    EXPECT_FALSE(AppSettings::loadFrom(write(values), &error));
    // Only the password was put back, so the reason must name the missing login, not the entry
    // that is there.
    EXPECT_TRUE(error.contains("RepositoryLogin")) << error.toStdString();
    EXPECT_FALSE(error.contains(QString::fromLatin1(kSecret)));
}

// Loads a copy, because the sample in the source tree may be readable by others, and such a file
// is refused whatever its values.
TEST_F(Settings, TheSampleFileIsAccepted) {
    QFile sample(QStringLiteral(TAVMESH_SOURCE_DIR "/resources/sondrel.plist.sample"));
    ASSERT_TRUE(sample.open(QIODevice::ReadOnly));
    QString error;
    const auto settings = AppSettings::loadFrom(writeBytes(sample.readAll()), &error);
    ASSERT_TRUE(settings) << error.toStdString();
    EXPECT_EQ(settings->repositoryLogin, "alice@example.org");
}

TEST_F(Settings, TheProcessSettingsComeFromTheResourcesFolderWhenNoneLiesBesideTheProgram) {
    write(good());
    tavmesh::platform::Paths::setOverride(tavmesh::platform::Paths::Kind::Resources, dir_.path());
    const auto settings = AppSettings::load();
    // The override and the loaded settings are shared by the whole process. Both are reset before
    // the assertions, since a failing ASSERT_TRUE leaves the test at once and later tests would
    // inherit them.
    tavmesh::platform::Paths::setOverride(tavmesh::platform::Paths::Kind::Resources, QString());
    AppSettings::forgetLoaded();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->mailDomain, "sondrel.example.org");
}

} // namespace
} // namespace sondrel
