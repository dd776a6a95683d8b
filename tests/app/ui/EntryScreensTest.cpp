/*
 * Drives the sign-in, create, find and about screens through their widgets and checks which alert
 * comes up, which screen stays on top and what is remembered. The fixtures differ in what awaits
 * the sign-in: a working server, a wrong password, no server, a missing setting or a profile that
 * is already held. Tests of the screens behind the sign-in call signIn first and go on from
 * CreateOrJoinViewController. The user name and the room history live in the shared GlobalClass
 * object, where the tests put entries for the screens to show.
 */
#include "app/model/GlobalClass.h"
#include "app/ui/AppColors.h"
#include "app/ui/ConnectivityProbe.h"
#include "app/ui/CreateChannelViewController.h"
#include "app/ui/CreateOrJoinViewController.h"
#include "app/ui/FindViewController.h"
#include "app/ui/NameCheck.h"
#include "app/ui/StatsViewController.h"
#include "app/ui/ApplicationProfile.h"
#include "app/ui/WaitingView.h"
#include "core/Tavmesh.h"
#include "platform/InstanceLock.h"
#include "platform/Paths.h"
#include "platform/log/LogSink.h"
#include "tests/app/ui/UiFixture.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QDir>
#include <QTemporaryDir>
#include <algorithm>
#include <optional>

namespace sondrel::test {
namespace {

// The accented letter is refused although Unicode counts it as a letter, so the check must not be
// widened to something like QChar::isLetter. Null and empty names are refused too.
TEST(NameCheckTest, AcceptsLettersDigitsDashAndUnderscoreOnly) {
    EXPECT_TRUE(NameCheck::checkSytax(QStringLiteral("anna_b-2")));
    for (const QString& bad : {QStringLiteral("anna b"), QStringLiteral("anna.b"), QStringLiteral("ann\u00e9"),
                              QString(), QStringLiteral("")}) {
        EXPECT_FALSE(NameCheck::checkSytax(bad)) << bad.toStdString();
    }
}

class SignInTest : public UiFixture {};

TEST_F(SignInTest, ARefusedNameShowsTheNameAlertAndTheScreenStays) {
    LoginViewController* login = loginScreen();
    login->loginEntry()->setText(QStringLiteral("anna b"));
    login->submitButton()->click();
    // The alert is read straight after the click with no wait, so the name has to be refused
    // within the click itself.
    AlertView* alert = lastAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->kind(), LoginViewController::kAlertBadName);
    EXPECT_EQ(alert->title(), QStringLiteral("Error"));
    EXPECT_EQ(alert->buttonTitles(), QStringList{QStringLiteral("OK")});
    EXPECT_EQ(loginScreen(), login);
}

TEST_F(SignInTest, TypingARefusedCharacterTurnsTheFieldRedAndRemovingItWhite) {
    QLineEdit* field = loginScreen()->loginEntry();
    field->setFocus();
    // Real key events are sent because the field is judged while someone types. "ann." is refused
    // at the dot, and the Backspace leaves "ann", which is accepted again.
    QTest::keyClicks(field, QStringLiteral("ann."));
    EXPECT_FALSE(loginScreen()->isStringOk());
    EXPECT_EQ(field->palette().color(QPalette::Base), AppColors::refusedField());
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_TRUE(loginScreen()->isStringOk());
    EXPECT_EQ(field->palette().color(QPalette::Base), QColor(Qt::white));
}

TEST_F(SignInTest, TheWindowTitleNamesWhoSignedIn) {
    EXPECT_EQ(window()->windowTitle(), QStringLiteral("Sondrel"));
    ASSERT_TRUE(signIn(QStringLiteral("anna")));
    // Windows side by side tell their people apart.
    EXPECT_EQ(window()->windowTitle(), QStringLiteral("Sondrel \u2014 anna"));
}

TEST_F(SignInTest, AStoredNameIsOfferedButCheckedAtSignIn) {
    ASSERT_TRUE(signIn(QStringLiteral("anna")));
    EXPECT_EQ(GlobalClass::sharedGlobalClass()->getLastUsernameFromHistory(), QStringLiteral("anna"));
    EXPECT_EQ(GlobalClass::sharedGlobalClass()->userName(), QStringLiteral("anna"));
    EXPECT_EQ(GlobalClass::sharedGlobalClass()->deviceID(), QLatin1String(kDevice));

    // Puts a name into the history that could not have signed in, then builds a second login
    // screen outside the fixture's window to see what it offers.
    GlobalClass::sharedGlobalClass()->storeLastUsernameInHistoryWithString(QStringLiteral("bad name"));
    LoginViewController fresh;
    fresh.loadViewIfNeeded();
    EXPECT_EQ(fresh.loginEntry()->text(), QStringLiteral("bad name"));
    // A name filled in from the history is not judged until it is submitted. The submit step
    // therefore has to check the text itself and cannot rely on isStringOk().
    EXPECT_TRUE(fresh.isStringOk());
    fresh.submitButton()->click();
    ASSERT_FALSE(AlertView::openAlerts(&fresh).isEmpty());
    EXPECT_EQ(AlertView::openAlerts(&fresh).last()->kind(), LoginViewController::kAlertBadName);
}

class WrongPasswordTest : public UiFixture {
protected:
    // The server is up here and only the password is wrong, so the failure comes from the sign-in
    // itself and not from the connectivity probe.
    void SetUp() override { setUpWith(true, QStringLiteral("not-the-password")); }
};

TEST_F(WrongPasswordTest, TheSignInFailureAlertKeepsTheScreen) {
    LoginViewController* login = loginScreen();
    EXPECT_FALSE(signIn(QStringLiteral("anna")));
    AlertView* alert = lastAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->kind(), LoginViewController::kAlertSignInFailed);
    EXPECT_EQ(loginScreen(), login);
    // A failed sign-in has to undo its traces: a waiting view left behind would keep covering the
    // screen, and a stored name would make the user look signed in.
    EXPECT_FALSE(WaitingView::isViewWating(login));
    EXPECT_TRUE(GlobalClass::sharedGlobalClass()->userName().isEmpty());
    EXPECT_EQ(window()->windowTitle(), QStringLiteral("Sondrel"));
}

class NoServerTest : public UiFixture {
protected:
    void SetUp() override { setUpWith(false, QLatin1String(kPassword)); }
};

TEST_F(NoServerTest, TheProbeAlertStopsTheSignIn) {
    EXPECT_FALSE(signIn(QStringLiteral("anna")));
    AlertView* alert = lastAlert();
    ASSERT_TRUE(alert);
    // The alert is of the probe's kind and not kAlertSignInFailed: an unreachable server is found
    // before any sign-in is tried.
    EXPECT_EQ(alert->kind(), ConnectivityProbe::kAlertKind);
    EXPECT_EQ(alert->title(), QLatin1String(ConnectivityProbe::kAlertTitle));
    EXPECT_EQ(alert->message(), QLatin1String(ConnectivityProbe::kAlertMessage));
}

class BadSettingsTest : public UiFixture {
protected:
    void SetUp() override { setUpWith(true, QString()); }
};

TEST_F(BadSettingsTest, TheSettingsReasonIsShownNotAConnectionFailure) {
    tavmesh::platform::LogCapture logs;
    EXPECT_FALSE(signIn(QStringLiteral("anna")));
    // Exactly one alert: the settings problem ends the attempt, and no connection alert follows
    // it.
    ASSERT_EQ(alerts().size(), 1);
    AlertView* alert = lastAlert();
    EXPECT_EQ(alert->kind(), ConnectivityProbe::kSettingsAlertKind);
    EXPECT_EQ(alert->title(), QLatin1String(ConnectivityProbe::kSettingsAlertTitle));
    // Which file, which key.
    EXPECT_TRUE(alert->message().contains(QLatin1String("RepositoryPassword"))) << alert->message().toStdString();
    EXPECT_TRUE(alert->message().contains(QLatin1String("sondrel.plist"))) << alert->message().toStdString();
    // filter() keeps the lines that contain the message, so a size of 1 means the reason was
    // logged once and not repeated.
    EXPECT_EQ(logs.lines().filter(alert->message()).size(), 1);
}

// Another program holds the profile this one was started on.
class ProfileInUseTest : public UiFixture {
protected:
    using Paths = tavmesh::platform::Paths;

    // The order matters: the lock is taken first, then the profile is applied and found in use,
    // and only then does the base fixture set up the window, so the login screen comes up with the
    // profile already marked as held.
    void SetUp() override {
        const QString folder = profiles_.filePath(QStringLiteral("Sondrel/profiles/ben"));
        ASSERT_TRUE(QDir().mkpath(folder));
        holder_.emplace(tavmesh::platform::InstanceLock::acquire(folder + QLatin1Char('/') +
                                                                 QLatin1String(ApplicationProfile::kLockFile)));
        ASSERT_TRUE(holder_->isHeld());
        Paths::setOverride(Paths::Kind::ApplicationSupport, profiles_.path());
        QString error;
        ASSERT_TRUE(ApplicationProfile::apply(QStringLiteral("ben"), QString(), &error)) << error.toStdString();
        UiFixture::SetUp();
    }
    // The window goes first, while the profile it was started on is still applied; only then is
    // the profile forgotten.
    void TearDown() override {
        UiFixture::TearDown();
        ApplicationProfile::forget();
    }
    QTemporaryDir profiles_;
    // Optional because the lock can be acquired only after SetUp has made the folder. Declared
    // after profiles_, it is destroyed before it, so the lock is let go before the temporary
    // folder is removed.
    std::optional<tavmesh::platform::InstanceLock> holder_;
};

TEST_F(ProfileInUseTest, TheSignInScreenSaysSoAndSignsInNowhere) {
    LoginViewController* login = loginScreen();
    ASSERT_TRUE(waitUntil([this] { return lastAlert() != nullptr; }));
    // The message names the process that holds the lock. Here that is the test program itself,
    // since the fixture acquired the lock, hence its own process id.
    const QString message = QStringLiteral("The profile ben is open in another Sondrel window (process %1). Close "
                                           "that window first, or start this one with another profile.")
                                .arg(QCoreApplication::applicationPid());
    EXPECT_EQ(lastAlert()->kind(), LoginViewController::kAlertProfileInUse);
    EXPECT_EQ(lastAlert()->message(), message);
    // Still said once the alert is gone.
    const auto* line = login->findChild<QLabel*>(QLatin1String(LoginViewController::kProfileInUseName));
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text(), message);
    EXPECT_FALSE(login->submitButton()->isEnabled());
    EXPECT_FALSE(login->loginEntry()->isEnabled());

    lastAlert()->button(0)->click();
    login->loginEntry()->setText(QStringLiteral("anna"));
    // Called directly because click() does nothing on a disabled button. Disabling the widgets is
    // not enough: the submit step has to refuse by itself as well.
    login->loginSubmit();
    // The -1 makes a missing alert fail the comparison instead of dereferencing a null pointer.
    EXPECT_EQ(lastAlert() ? lastAlert()->kind() : -1, LoginViewController::kAlertProfileInUse);
    EXPECT_FALSE(tavmesh::Tavmesh::isStarted());
    EXPECT_TRUE(GlobalClass::sharedGlobalClass()->userName().isNull());
    EXPECT_EQ(loginScreen(), login);
}

class MenuTest : public UiFixture {};

TEST_F(MenuTest, TheCreateScreenRefusesABadNameAndTheAboutScreenShowsItsText) {
    ASSERT_TRUE(signIn(QStringLiteral("anna")));
    top<CreateOrJoinViewController>()->createButton()->click();
    auto* create = top<CreateChannelViewController>();
    // top() gives null when the screen on top is of another type, so this check also proves that
    // the click opened the create screen.
    ASSERT_TRUE(create);
    create->channelNameField()->setText(QStringLiteral("my room"));
    create->createButton()->click();
    ASSERT_TRUE(lastAlert());
    EXPECT_EQ(lastAlert()->kind(), CreateChannelViewController::kAlertBadName);
    EXPECT_EQ(top<CreateChannelViewController>(), create);

    navigation()->popViewController();
    top<CreateOrJoinViewController>()->aboutButton()->click();
    auto* about = top<StatsViewController>();
    ASSERT_TRUE(about);
    EXPECT_TRUE(about->aboutText()->text().startsWith(QStringLiteral("Sondrel")));
    about->done();
    EXPECT_TRUE(top<CreateOrJoinViewController>());
}

TEST_F(MenuTest, CreatingWithTheServerDownShowsOnlyTheConnectionAlert) {
    ASSERT_TRUE(signIn(QStringLiteral("anna")));
    top<CreateOrJoinViewController>()->createButton()->click();
    auto* create = top<CreateChannelViewController>();
    ASSERT_TRUE(create);
    // Stopped only after the sign-in, so the lost connection is first met by the create screen.
    server_->stop();
    // An empty name and a good one: one alert each, with its own cause.
    const struct {
        const char* name;
        int kind;
    } cases[] = {{"", CreateChannelViewController::kAlertBadName}, {"lobby", ConnectivityProbe::kAlertKind}};
    for (const auto& c : cases) {
        create->channelNameField()->setText(QString::fromLatin1(c.name));
        create->createButton()->click();
        ASSERT_EQ(alerts().size(), 1) << c.name;
        EXPECT_EQ(lastAlert()->kind(), c.kind) << c.name;
        if (c.kind == CreateChannelViewController::kAlertBadName) {
            EXPECT_TRUE(lastAlert()->message().startsWith(QLatin1String("A name is needed"))) << c.name;
        }
        lastAlert()->button(0)->click();
        // An alert may outlive the click that closes it. Without this wait it could be counted in
        // the next round, where exactly one alert is expected.
        ASSERT_TRUE(waitUntil([&] { return alerts().isEmpty(); }));
        EXPECT_EQ(top<CreateChannelViewController>(), create);
    }
}

TEST_F(MenuTest, TheFindScreenListsRoomsUsersAndHistoryAndFiltersByPrefix) {
    auto global = GlobalClass::sharedGlobalClass();
    ASSERT_TRUE(signIn(QStringLiteral("anna")));
    for (const QString& name : {QStringLiteral("lobby"), QStringLiteral("Lounge"), QStringLiteral("hall")}) {
        global->setRoomToHistory(name);
    }
    top<CreateOrJoinViewController>()->findButton()->click();
    auto* find = top<FindViewController>();
    ASSERT_TRUE(find);
    find->setSelectedTab(FindViewController::kTabHistory);
    EXPECT_EQ(find->title(), QStringLiteral("History"));
    EXPECT_EQ(find->numberOfRows(), 3);
    // The prefix match respects case: "lo" finds "lobby" but not "Lounge", and "hall" does not
    // match at all.
    QTest::keyClicks(find->searchBar(), QStringLiteral("lo"));
    EXPECT_EQ(find->listStrings(), QStringList{QStringLiteral("lobby")});
    EXPECT_EQ(find->cellTextAtRow(0), QStringLiteral("lobby"));
    // A row past the end of the filtered list gives an empty text and is no error.
    EXPECT_EQ(find->cellTextAtRow(1), QString());
    EXPECT_EQ(find->tableView()->count(), 1);
    find->searchBarCancelButtonClicked();
    EXPECT_EQ(find->numberOfRows(), 3);
}

TEST_F(MenuTest, ScrollingTheFindListSlidesTheSearchRowAwayByAtMostItsHeight) {
    auto global = GlobalClass::sharedGlobalClass();
    ASSERT_TRUE(signIn(QStringLiteral("anna")));
    // Enough rows to make the list scroll well beyond the height of the search row.
    for (int i = 0; i < 40; ++i) {
        global->setRoomToHistory(QStringLiteral("room%1").arg(i));
    }
    top<CreateOrJoinViewController>()->findButton()->click();
    auto* find = top<FindViewController>();
    ASSERT_TRUE(find);
    find->setSelectedTab(FindViewController::kTabHistory);
    QScrollBar* scroll = find->tableView()->verticalScrollBar();
    const int h = find->searchRow()->height();
    ASSERT_GT(h, 10);
    // The scroll range is known only after layout. It has to exceed 3 * h, or the largest position
    // used below would be cut down to the maximum.
    ASSERT_TRUE(waitUntil([&] { return scroll->maximum() > 3 * h; }));
    const int listTop = find->tableView()->y();
    window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window()));
    // The search bar gets the focus so that the first scroll can be seen to take it away. Focus
    // needs an active window, hence the activation before it.
    find->searchBar()->setFocus();
    ASSERT_TRUE(find->searchBar()->hasFocus());

    // The inset is the scroll position negated, but never beyond the row's height. With h = 40,
    // positions 20, 40, 120, 0 and 39 give -20, -40, -40, 0 and -39. The last case leaves the row
    // almost hidden, and the pull past the top is checked from that state.
    const struct {
        int y;
        int inset;
    } cases[] = {{h / 2, -(h / 2)}, {h, -h}, {3 * h, -h}, {0, 0}, {h - 1, -(h - 1)}};
    for (const auto& c : cases) {
        scroll->setSliderPosition(c.y); // as the user's drag of the scroll bar
        QCoreApplication::processEvents();
        EXPECT_FALSE(find->searchBar()->hasFocus()) << c.y;
        EXPECT_EQ(find->topInset(), c.inset) << c.y;
        // The list takes the room; the row slides under the bar above, whole, its bottom on the list.
        EXPECT_EQ(find->tableView()->y(), listTop + c.inset) << c.y;
        EXPECT_EQ(find->searchRow()->height(), h) << c.y;
        EXPECT_EQ(find->searchRow()->mapTo(find, QPoint(0, h)).y(), find->tableView()->y()) << c.y;
    }
    // A pull past the top leaves the row where it was.
    find->scrollViewDidScroll(-5);
    EXPECT_EQ(find->topInset(), -(h - 1));

    // Typing into the search bar of a scrolled list: the shorter list moves, the keyboard stays.
    scroll->setSliderPosition(3 * h);
    find->searchBar()->setFocus();
    ASSERT_TRUE(find->searchBar()->hasFocus());
    // Leaves 11 of the 40 rows: room3 and room30 to room39. The scroll position then falls because
    // the list got shorter and not because the user scrolled, and only scrolling by the user may
    // take the focus from the search bar.
    find->searchTextDidChange(QStringLiteral("room3"));
    QCoreApplication::processEvents();
    EXPECT_LT(scroll->value(), 3 * h) << "the list was shortened under the scroll position";
    EXPECT_TRUE(find->searchBar()->hasFocus());
}

TEST_F(MenuTest, TheFindScreensChosenRowStaysReadableUnderAnAlertAndWithTheWindowInactive) {
    auto global = GlobalClass::sharedGlobalClass();
    ASSERT_TRUE(signIn(QStringLiteral("anna")));
    global->setRoomToHistory(QStringLiteral("lobby"));
    global->setRoomToHistory(QStringLiteral("hall"));
    top<CreateOrJoinViewController>()->findButton()->click();
    auto* find = top<FindViewController>();
    ASSERT_TRUE(find);
    find->setSelectedTab(FindViewController::kTabHistory);
    QCoreApplication::processEvents(); // the refresh once the screen has appeared
    QListWidget* list = find->tableView();
    ASSERT_EQ(list->count(), 2);
    list->setCurrentRow(0);
    ASSERT_EQ(list->selectedItems().size(), 1);
    const QRect chosen = list->visualItemRect(list->item(0));
    const QRect other = list->visualItemRect(list->item(1));

    // Whatever the palette of the moment, the chosen row shows as chosen and its text reads on it.
    const auto expectReadable = [&](const char* state) {
        const QImage shot = list->viewport()->grab().toImage();
        const QColor background = shot.pixelColor(chosen.left() + 2, chosen.center().y());
        EXPECT_GE(contrast(background, shot.pixelColor(other.left() + 2, other.center().y())), 1.5) << state;
        double text = 1;
        for (int y = chosen.top(); y < chosen.bottom() - 2; ++y) {
            for (int x = chosen.left(); x < chosen.right(); ++x) {
                text = std::max(text, contrast(shot.pixelColor(x, y), background));
            }
        }
        EXPECT_GE(text, 4.5) << state;
    };
    window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window()));
    expectReadable("active");
    auto* alert = new AlertView(find, 0, QStringLiteral("Note"), QStringLiteral("A message"), {QStringLiteral("OK")});
    alert->showAlert();
    // Moves the focus out of the list while its window stays active, a state between the plain
    // active one and the inactive one below.
    alert->button(0)->setFocus();
    expectReadable("under an alert");
    // A second top-level window takes the activation away, so the list is drawn with the palette
    // of an inactive window.
    QWidget elsewhere;
    elsewhere.show();
    elsewhere.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&elsewhere));
    ASSERT_FALSE(window()->isActiveWindow());
    expectReadable("inactive");
}

TEST_F(MenuTest, AUsersRowNamesItsRoom) {
    FindViewController find;
    find.loadViewIfNeeded();
    const QString row = QStringLiteral("anna (in lobby)");
    EXPECT_EQ(find.roomNameFromUserRow(row), QStringLiteral("lobby"));
    EXPECT_EQ(find.channelNameFromString(row), QStringLiteral("lobby"));
    // Without the "(in ...)" part there is no room to name, and both functions answer with a null
    // string that callers can test for.
    EXPECT_TRUE(find.roomNameFromUserRow(QStringLiteral("anna lobby")).isNull());
    EXPECT_TRUE(find.channelNameFromString(QStringLiteral("anna lobby")).isNull());
}

} // namespace
} // namespace sondrel::test
