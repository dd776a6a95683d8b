// Names of users and rooms have a length limit, refused with the name check's message at sign-in
// and at creation.
#include "app/model/GlobalClass.h"
#include "app/ui/CreateChannelViewController.h"
#include "app/ui/CreateOrJoinViewController.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/FindViewController.h"
#include "app/ui/NameCheck.h"
#include "tests/app/ui/UiFixture.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>

namespace sondrel::test {
namespace {

// Made of a letter the name check accepts, so only the length can decide between passing and
// refusal. This one sits exactly on the limit, the next one a single character beyond it.
const QString kLongest(NameCheck::kMaxLength, QLatin1Char('a'));
const QString kOneTooLong(NameCheck::kMaxLength + 1, QLatin1Char('a'));
const QString kFarTooLong(200, QLatin1Char('r'));

TEST(NameLengthCheckTest, NamesUpToTheLimitPassAndLongerOnesDoNot) {
    // Pins the number itself because the alert text spells out "at most 64 characters"; a new
    // limit has to change both.
    EXPECT_EQ(NameCheck::kMaxLength, 64);
    EXPECT_TRUE(NameCheck::checkSytax(kLongest));
    EXPECT_TRUE(NameCheck::checkSytax(QStringLiteral("a")));
    EXPECT_FALSE(NameCheck::checkSytax(kOneTooLong));
    EXPECT_FALSE(NameCheck::checkSytax(kFarTooLong));
}

class NameLengthTest : public UiFixture {
protected:
    // Serves the login and the create screen alike, so the kAlertBadName values of both have to be
    // equal. A failed ASSERT in here leaves only this helper, and the calling test carries on.
    void expectNameAlert() {
        AlertView* alert = lastAlert();
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->kind(), LoginViewController::kAlertBadName);
        EXPECT_TRUE(alert->message().contains(QStringLiteral("at most 64 characters"))) << alert->message().toStdString();
    }
};

TEST_F(NameLengthTest, ATooLongUserNameIsRefusedAtSignInWithTheNameMessage) {
    LoginViewController* login = loginScreen();
    login->loginEntry()->setText(kOneTooLong);
    login->submitButton()->click();
    expectNameAlert();
    EXPECT_EQ(loginScreen(), login);
    EXPECT_TRUE(GlobalClass::sharedGlobalClass()->userName().isEmpty());
}

TEST_F(NameLengthTest, ATooLongRoomNameIsRefusedAtCreationAndTheLongestOpensTheRoom) {
    // Signs in with a name exactly at the limit, so the limit is shown to be inclusive for users
    // as well as for rooms.
    ASSERT_TRUE(signIn(kLongest));
    top<CreateOrJoinViewController>()->createButton()->click();
    auto* create = top<CreateChannelViewController>();
    ASSERT_TRUE(create);
    create->channelNameField()->setText(kFarTooLong);
    create->createButton()->click();
    expectNameAlert();
    EXPECT_EQ(top<CreateChannelViewController>(), create);

    lastAlert()->dismissWithClickedButtonIndex(0);
    const QString room(NameCheck::kMaxLength, QLatin1Char('r'));
    create->channelNameField()->setText(room);
    create->createButton()->click();
    RoomScreenViewController* screen = nullptr;
    // The room opens after the click has returned. The lambda keeps the latest screen in the outer
    // variable, and its null check guards the polls made before the room screen is on top; an
    // enabled microphone button marks the room as ready.
    ASSERT_TRUE(waitUntil([&] {
        screen = top<RoomScreenViewController>();
        return screen && screen->micBtn()->isEnabled();
    }));
    EXPECT_EQ(screen->room()->roomName(), room);
    // The bar shows the start of the name, ended with "…", beside the screen's own button.
    const auto* title = navigation()->navigationBar()->findChild<ElidedLabel*>();
    ASSERT_TRUE(title);
    // The label keeps the whole name in fullText() while text() holds only what is drawn, so code
    // that needs the name must not read text().
    EXPECT_EQ(title->fullText(), room);
    EXPECT_TRUE(title->text().endsWith(QChar(0x2026))) << title->text().toStdString();
    EXPECT_LE(title->fontMetrics().horizontalAdvance(title->text()), title->contentsRect().width());
    for (const QWidget* item : navigation()->navigationBar()->findChildren<QPushButton*>()) {
        // Hidden buttons are skipped, since their geometry need not be up to date.
        if (item->isVisible()) {
            EXPECT_LE(item->geometry().right(), navigation()->navigationBar()->width());
        }
    }
    // Nobody else has joined, so the list holds exactly the creator.
    EXPECT_EQ(screen->listUserURL(), QStringList{screen->room()->getCurrentUserURL()});
}

TEST_F(NameLengthTest, TheFindListShowsTheLongestNameWithinItsWidthAndDoesNotScrollSideways) {
    ASSERT_TRUE(signIn(QStringLiteral("anna")));
    // A wide letter, so that 64 of them need far more room than a typical name of that length.
    const QString room(NameCheck::kMaxLength, QLatin1Char('w'));
    GlobalClass::sharedGlobalClass()->setRoomToHistory(room);
    top<CreateOrJoinViewController>()->findButton()->click();
    auto* find = top<FindViewController>();
    ASSERT_TRUE(find);
    find->setSelectedTab(FindViewController::kTabHistory);
    QListWidget* list = find->tableView();
    ASSERT_EQ(list->count(), 1);
    // Until the list is shown and laid out its viewport has no useful width, and the comparisons
    // below would mean nothing.
    ASSERT_TRUE(waitUntil([&] { return list->isVisible() && list->viewport()->width() > 0; }));
    QCoreApplication::processEvents();
    // A maximum of 0 means there is nothing to scroll to sideways.
    EXPECT_EQ(list->horizontalScrollBar()->maximum(), 0);
    EXPECT_LE(list->visualItemRect(list->item(0)).right(), list->viewport()->width());
}

} // namespace
} // namespace sondrel::test
