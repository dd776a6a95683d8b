// The room screen with its settings panel open: the rows stay readable beside the panel, and the
// panel's toggles say what they switch.
#include "app/model/MemberAddress.h"
#include "app/ui/MemberRowDelegate.h"
#include "app/ui/RevealController.h"
#include "app/ui/SettingsViewController.h"
#include "tests/app/ui/UiFixture.h"

#include <QCoreApplication>
#include <QListWidget>
#include <QToolButton>

namespace sondrel::test {
namespace {

class RoomScreenPanelTest : public UiFixture {
protected:
    // Dan's room with three more members, one with the longest name there is.
    RoomScreenViewController* roomOfFour() {
        RoomScreenViewController* screen = enterRoom(QStringLiteral("dan"), QStringLiteral("lobby"));
        if (!screen) {
            return nullptr;
        }
        QStringList others;
        for (const QString& user : {QStringLiteral("ben"), QStringLiteral("chloe"), QString(64, QLatin1Char('w'))}) {
            others << MemberAddress::receiver({QStringLiteral("dev-") + user.left(8), user, QLatin1String(kDomain)},
                                              QStringLiteral("lobby"));
            screen->room()->addUser(others.last());
        }
        screen->userJoinRoom();
        return waitUntil([&] { return screen->listUserURL().size() == 4; }) ? screen : nullptr;
    }
    bool openPanel(RoomScreenViewController* screen) {
        RevealController::of(screen)->revealRightWithAnimation(false);
        QCoreApplication::processEvents();
        return RevealController::of(screen)->isRevealed(screen->settingsView());
    }
    // The part of the window the panel leaves to the room.
    int roomWidth(RoomScreenViewController* screen) const {
        return window()->width() - screen->settingsView()->width();
    }
};

TEST_F(RoomScreenPanelTest, WithThePanelOpenEveryRowIsInSightAndOnesOwnRowStillEndsWithMe) {
    RoomScreenViewController* screen = roomOfFour();
    ASSERT_TRUE(screen);
    ASSERT_TRUE(openPanel(screen));
    QListWidget* table = screen->tableView();
    ASSERT_EQ(table->count(), 4);
    for (int row = 0; row < table->count(); ++row) {
        QListWidgetItem* item = table->item(row);
        const QRect rect = table->visualItemRect(item);
        const QRect inWindow(table->viewport()->mapTo(window(), rect.topLeft()), rect.size());
        EXPECT_GE(inWindow.left(), 0) << "row " << row << " starts out of sight";
        EXPECT_LE(inWindow.right(), roomWidth(screen)) << "row " << row << " runs under the panel";
        // What the row can show of its text, as the delegate draws it.
        const int room = rect.width() - MemberRowDelegate::kTextInset;
        const QString shown = table->fontMetrics().elidedText(item->text(), Qt::ElideMiddle, room);
        if (screen->listUserURL().at(row) == screen->room()->getCurrentUserURL()) {
            EXPECT_EQ(shown, item->text()) << "one's own short row is whole";
            EXPECT_TRUE(shown.endsWith(QStringLiteral("(me)"))) << shown.toStdString();
        }
        // Whole, or shortened in its middle with enough of it left to tell who it is.
        EXPECT_TRUE(shown == item->text() || (shown.contains(QChar(0x2026)) && shown.size() >= 10))
            << "row " << row << ": " << shown.toStdString();
    }

    // Closed again, the rows take the whole width back.
    RevealController::of(screen)->revealCenterWithAnimation(false);
    QCoreApplication::processEvents();
    EXPECT_EQ(table->visualItemRect(table->item(0)).width(), table->viewport()->width());
    EXPECT_GT(table->viewport()->width(), roomWidth(screen));
}

TEST_F(RoomScreenPanelTest, EveryToggleOfThePanelCarriesItsName) {
    RoomScreenViewController* screen = roomOfFour();
    ASSERT_TRUE(screen);
    ASSERT_TRUE(openPanel(screen));
    SettingsViewController* panel = screen->settingsView();
    const QList<QToolButton*> toggles{panel->speaker(), panel->microphone(), panel->bip(), panel->proximity(),
                                      panel->prive()};
    for (QToolButton* toggle : toggles) {
        ASSERT_TRUE(toggle);
        EXPECT_FALSE(toggle->text().isEmpty()) << toggle->toolTip().toStdString();
        EXPECT_NE(toggle->toolButtonStyle(), Qt::ToolButtonIconOnly) << toggle->text().toStdString();
        EXPECT_LE(toggle->fontMetrics().horizontalAdvance(toggle->text()), toggle->width())
            << toggle->text().toStdString() << " is cut";
        EXPECT_LE(toggle->geometry().right(), panel->width());
    }
}

} // namespace
} // namespace sondrel::test
