#include "app/model/MemberAddress.h"
#include "tests/app/ui/UiFixture.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

namespace sondrel::test {
namespace {

class RoomScreenTalkerTest : public UiFixture {
protected:
    // The screen of an owner whose room holds a second admitted member, Ben.
    RoomScreenViewController* roomOfTwo() {
        RoomScreenViewController* screen = enterRoom(QStringLiteral("anna"), QStringLiteral("lobby"));
        if (!screen) {
            return nullptr;
        }
        ben_ = MemberAddress::receiver({QStringLiteral("dev-ben"), QStringLiteral("ben"), QLatin1String(kDomain)},
                                       QStringLiteral("lobby"));
        anna_ = screen->room()->getCurrentUserURL();
        screen->room()->addUser(ben_);
        screen->userJoinRoom();
        return waitUntil([&] { return screen->listUserURL().contains(ben_); }) ? screen : nullptr;
    }
    // Each row: highlighted (the talker colour and a taller row) or not.
    static QList<bool> highlighted(RoomScreenViewController* screen) {
        QList<bool> rows;
        QListWidget* table = screen->tableView();
        for (int row = 0; row < table->count(); ++row) {
            const QListWidgetItem* item = table->item(row);
            const bool tall = item->sizeHint().height() > RoomScreenViewController::kRowHeight;
            const bool red = item->background().style() != Qt::NoBrush &&
                             item->background().color() != QColor(Qt::gray);
            EXPECT_EQ(tall, red) << "row " << row;
            rows.append(tall && red);
        }
        return rows;
    }
    QList<bool> rowsOf(RoomScreenViewController* screen, const QStringList& talking) const {
        QList<bool> rows;
        for (const QString& address : screen->listUserURL()) {
            rows.append(talking.contains(address));
        }
        return rows;
    }
    QString anna_;
    QString ben_;
};

TEST_F(RoomScreenTalkerTest, EveryTalkersRowIsHighlightedUntilItsOwnBurstEnds) {
    RoomScreenViewController* screen = roomOfTwo();
    ASSERT_TRUE(screen);
    ASSERT_EQ(highlighted(screen), rowsOf(screen, {}));

    // Ben talks: his row alone, and the talk button waits.
    screen->callback()->receivingData(true, ben_);
    ASSERT_TRUE(waitUntil([&] { return screen->speakers() == QStringList{ben_}; }));
    EXPECT_EQ(highlighted(screen), rowsOf(screen, {ben_}));
    EXPECT_EQ(screen->speakerIndex(), screen->listUserURL().indexOf(ben_));
    EXPECT_FALSE(screen->micBtn()->isEnabled());

    // A second talker at once: both rows.
    screen->receivingData(true, anna_);
    EXPECT_EQ(highlighted(screen), rowsOf(screen, {ben_, anna_}));

    // Ben's burst ends first: only the other row stays, and the button still waits.
    screen->receivingData(false, ben_);
    EXPECT_EQ(highlighted(screen), rowsOf(screen, {anna_}));
    EXPECT_FALSE(screen->micBtn()->isEnabled());

    // The last end (no address): no row, and the talk button is back.
    screen->receivingData(false, QString());
    EXPECT_EQ(highlighted(screen), rowsOf(screen, {}));
    EXPECT_TRUE(screen->speaker().isNull());
    EXPECT_TRUE(screen->micBtn()->isEnabled());
    // The owner's row has its own mark again.
    EXPECT_EQ(screen->tableView()->item(int(screen->listUserURL().indexOf(anna_)))->background().color(),
              QColor(Qt::gray));
}

TEST_F(RoomScreenTalkerTest, TalkingWithoutAWorkingMicrophoneSaysSoOnTheButtonUntilTheDeviceWorks) {
    RoomScreenViewController* screen = enterRoom(QStringLiteral("anna"), QStringLiteral("lobby"));
    ASSERT_TRUE(screen);
    QPushButton* button = screen->micBtn();
    ASSERT_TRUE(button->isEnabled());
    voice()->microphoneWorks = false;

    QTest::mousePress(button, Qt::LeftButton);
    EXPECT_FALSE(screen->isTalking());
    EXPECT_EQ(button->text(), QLatin1String(RoomScreenViewController::kNoMicrophoneTitle));
    EXPECT_TRUE(screen->micProblemLabel()->isVisibleTo(screen));
    // The device's reason follows from the voice manager.
    screen->callback()->voiceDeviceProblem(QStringLiteral("no sound input device"));
    ASSERT_TRUE(waitUntil([&] { return screen->micProblemLabel()->text().contains("no sound input device"); }));
    QTest::mouseRelease(button, Qt::LeftButton);
    EXPECT_EQ(button->text(), QLatin1String(RoomScreenViewController::kNoMicrophoneTitle)) << "still no microphone";

    // The device works again: the button is the talk button again.
    voice()->microphoneWorks = true;
    screen->callback()->voiceDeviceProblem(QString());
    ASSERT_TRUE(waitUntil([&] { return button->text() == QLatin1String(RoomScreenViewController::kTalkTitle); }));
    EXPECT_FALSE(screen->micProblemLabel()->isVisibleTo(screen));
    QTest::mousePress(button, Qt::LeftButton);
    EXPECT_TRUE(screen->isTalking());
    EXPECT_EQ(button->text(), QLatin1String(RoomScreenViewController::kTalkTitle));
    QTest::mouseRelease(button, Qt::LeftButton);
}

} // namespace
} // namespace sondrel::test
