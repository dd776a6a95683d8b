/*
 * Applies named profiles on top of a temporary application support folder and checks the paths,
 * device id and lock that result, then checks when notifications reach the desktop. Applying a
 * profile moves the application support path down into that profile's folder, so a test that
 * applies a second time puts the base folder back first. The profile and the path overrides are
 * static state shared by the whole process, which is why the fixture sets them before each test
 * and drops them afterwards.
 */
#include "app/ui/ApplicationProfile.h"
#include "app/ui/WindowNotificationPresenter.h"
#include "platform/InstanceLock.h"
#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>

namespace sondrel::test {
namespace {

using tavmesh::platform::Paths;

class ApplicationProfileTest : public ::testing::Test {
protected:
    void SetUp() override { Paths::setOverride(Paths::Kind::ApplicationSupport, dir_.path()); }
    void TearDown() override {
        ApplicationProfile::forget();
        Paths::setOverride(Paths::Kind::ApplicationSupport, QString());
        Paths::setOverride(Paths::Kind::Documents, QString());
    }
    QTemporaryDir dir_;
};

TEST_F(ApplicationProfileTest, AProfileGetsItsOwnFoldersAndKeepsItsDeviceID) {
    const QString base = dir_.path();
    QString error;
    ASSERT_TRUE(ApplicationProfile::apply(QStringLiteral("ben"), QString(), &error)) << error.toStdString();
    const QString folder = base + QStringLiteral("/Sondrel/profiles/ben");
    EXPECT_EQ(Paths::applicationSupportDir(), folder);
    EXPECT_TRUE(Paths::appDataRoot().startsWith(folder));
    // QUuid::fromString gives a null id for text that is no UUID, so this proves that an id was
    // made and is well formed.
    const QString id = ApplicationProfile::deviceID();
    EXPECT_FALSE(QUuid::fromString(id).isNull());

    // The next start of the same profile keeps the id; an id given on the command line wins.
    Paths::setOverride(Paths::Kind::ApplicationSupport, base);
    ASSERT_TRUE(ApplicationProfile::apply(QStringLiteral("ben"), QString(), &error));
    EXPECT_EQ(ApplicationProfile::deviceID(), id);
    Paths::setOverride(Paths::Kind::ApplicationSupport, base);
    ASSERT_TRUE(ApplicationProfile::apply(QStringLiteral("ben"), QStringLiteral("dev-given"), &error));
    EXPECT_EQ(ApplicationProfile::deviceID(), QStringLiteral("dev-given"));
}

TEST_F(ApplicationProfileTest, AProfileAnotherProgramHoldsIsInUseUntilThatOneIsGone) {
    const QString folder = dir_.path() + QStringLiteral("/Sondrel/profiles/ben");
    ASSERT_TRUE(QDir().mkpath(folder));
    QString error;
    {
        // The hold lasts as long as this object, so the closing brace of the block is what frees
        // the profile for the apply that follows it.
        const auto other = tavmesh::platform::InstanceLock::acquire(folder + QLatin1Char('/') +
                                                                    QLatin1String(ApplicationProfile::kLockFile));
        ASSERT_TRUE(other.isHeld());
        // A held profile is no failure of apply: it returns true, and the caller has to ask
        // isInUse() before using the profile.
        ASSERT_TRUE(ApplicationProfile::apply(QStringLiteral("ben"), QString(), &error)) << error.toStdString();
        EXPECT_TRUE(ApplicationProfile::isInUse());
        EXPECT_TRUE(ApplicationProfile::inUseMessage().contains(QStringLiteral("profile ben")));
        EXPECT_TRUE(ApplicationProfile::deviceID().isEmpty());
        EXPECT_FALSE(QFile::exists(folder + QStringLiteral("/device-id"))) << "nothing of the profile is made";
    }
    Paths::setOverride(Paths::Kind::ApplicationSupport, dir_.path());
    ASSERT_TRUE(ApplicationProfile::apply(QStringLiteral("ben"), QString(), &error)) << error.toStdString();
    EXPECT_FALSE(ApplicationProfile::isInUse());
    EXPECT_TRUE(ApplicationProfile::inUseMessage().isNull());
    EXPECT_FALSE(QUuid::fromString(ApplicationProfile::deviceID()).isNull());
    // Held by this process now: another start is refused.
    const auto next = tavmesh::platform::InstanceLock::acquire(folder + QLatin1Char('/') +
                                                               QLatin1String(ApplicationProfile::kLockFile));
    EXPECT_EQ(next.state(), tavmesh::platform::InstanceLock::State::InUse);
}

TEST_F(ApplicationProfileTest, AProfileNameThatIsNoPlainNameIsRefused) {
    QString error;
    // Joined to the profiles folder, "../other" would climb out of it: Sondrel/profiles/../other
    // is Sondrel/other.
    for (const QString& name : {QStringLiteral("../other"), QStringLiteral("a b"), QString(QStringLiteral(""))}) {
        EXPECT_FALSE(ApplicationProfile::apply(name, QString(), &error)) << name.toStdString();
    }
    // A refused name leaves the path override where it was.
    EXPECT_EQ(Paths::applicationSupportDir(), dir_.path());
}

// Takes the place of the desktop's presenter and keeps the bodies in order of arrival, so a test
// can see which ones were passed on.
class CountingPresenter : public tavmesh::platform::LocalNotificationPresenter {
public:
    bool present(const tavmesh::platform::LocalNotification& notification) override {
        bodies << notification.alertBody;
        return true;
    }
    QStringList bodies;
};

TEST(WindowNotificationPresenterTest, NotificationsShowOnlyWhileTheWindowIsInactive) {
    auto desktop = std::make_shared<CountingPresenter>();
    WindowNotificationPresenter presenter(desktop);
    presenter.setWindowActive(true);
    // True is returned although nothing is passed on: a notification held back by the active
    // window counts as handled.
    EXPECT_TRUE(presenter.present({QStringLiteral("seen in the window"), QString()}));
    presenter.setWindowActive(false);
    EXPECT_TRUE(presenter.present({QStringLiteral("ben joined lobby"), QString()}));
    EXPECT_EQ(desktop->bodies, QStringList{QStringLiteral("ben joined lobby")});
}

} // namespace
} // namespace sondrel::test
