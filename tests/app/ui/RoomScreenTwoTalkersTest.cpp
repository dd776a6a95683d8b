#include "app/model/MemberAddress.h"
#include "tests/app/ui/UiFixture.h"

#include <QListWidget>
#include <QPushButton>
#include <QTest>

namespace sondrel::test {
namespace {

// Anna's room with Ben and Chloe admitted; both talk while Anna holds the talk button or does not.
class RoomScreenTwoTalkersTest : public UiFixture {
protected:
    RoomScreenViewController* roomOfThree() {
        RoomScreenViewController* screen = enterRoom(QStringLiteral("anna"), QStringLiteral("lobby"));
        if (!screen) {
            return nullptr;
        }
        for (const char* name : {"ben", "chloe"}) {
            const QString user = QLatin1String(name);
            others_ << MemberAddress::receiver({QStringLiteral("dev-") + user, user, QLatin1String(kDomain)},
                                               QStringLiteral("lobby"));
            screen->room()->addUser(others_.last());
        }
        screen->userJoinRoom();
        const bool all = waitUntil([&] {
            return screen->listUserURL().contains(others_[0]) && screen->listUserURL().contains(others_[1]);
        });
        return all ? screen : nullptr;
    }
    // Both others start talking and the screen shows them.
    bool bothTalk(RoomScreenViewController* screen) {
        screen->callback()->receivingData(true, others_[0]);
        screen->callback()->receivingData(true, others_[1]);
        return waitUntil([&] { return screen->speakers().size() == 2; });
    }
    // Both bursts end, the last with no address.
    bool bothEnd(RoomScreenViewController* screen) {
        screen->callback()->receivingData(false, others_[0]);
        screen->callback()->receivingData(false, QString());
        return waitUntil([&] { return screen->speakers().isEmpty(); });
    }
    QList<int> rowsOfOthers(RoomScreenViewController* screen) const {
        return {int(screen->listUserURL().indexOf(others_[0])), int(screen->listUserURL().indexOf(others_[1]))};
    }
    QStringList others_;
};

TEST_F(RoomScreenTwoTalkersTest, AMemberAlreadyTalkingGoesOnUntilTheyLetGoWhileOthersTalk) {
    RoomScreenViewController* screen = roomOfThree();
    ASSERT_TRUE(screen);
    QPushButton* button = screen->micBtn();
    QTest::mousePress(button, Qt::LeftButton);
    ASSERT_TRUE(screen->isTalking());
    voice()->calls.clear();

    ASSERT_TRUE(bothTalk(screen));
    QCoreApplication::processEvents();
    EXPECT_TRUE(screen->isTalking()) << "another's voice cut this member's talk";
    EXPECT_TRUE(button->isEnabled());
    EXPECT_TRUE(button->isDown());
    EXPECT_TRUE(voice()->calls.calls("startMicrophone").isEmpty()) << voice()->calls.calls().join('|').toStdString();
    QList<int> rows = screen->speakerRows();
    std::sort(rows.begin(), rows.end());
    QList<int> expected = rowsOfOthers(screen);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rows, expected) << "each talker's row shown";

    // Letting go stops the talk; the button then waits for the others.
    QTest::mouseRelease(button, Qt::LeftButton);
    EXPECT_FALSE(screen->isTalking());
    EXPECT_EQ(voice()->calls.calls("startMicrophone"), QStringList{"startMicrophone 0"});
    EXPECT_FALSE(button->isEnabled());

    ASSERT_TRUE(bothEnd(screen));
    EXPECT_TRUE(button->isEnabled());
}

TEST_F(RoomScreenTwoTalkersTest, AMemberNotTalkingWaitsWhileOthersTalk) {
    RoomScreenViewController* screen = roomOfThree();
    ASSERT_TRUE(screen);
    QPushButton* button = screen->micBtn();
    voice()->calls.clear();

    ASSERT_TRUE(bothTalk(screen));
    EXPECT_FALSE(button->isEnabled());
    // The room says again that the microphone may be used (as it does when the server is back):
    // the button still waits for the others.
    screen->callback()->roomChangeProperty(RoomCallback::kPropertyMicrophone, true);
    QCoreApplication::processEvents();
    EXPECT_FALSE(button->isEnabled());
    QTest::mousePress(button, Qt::LeftButton);
    EXPECT_FALSE(screen->isTalking());
    QTest::mouseRelease(button, Qt::LeftButton);
    EXPECT_TRUE(voice()->calls.calls("startMicrophone 1").isEmpty());

    ASSERT_TRUE(bothEnd(screen));
    EXPECT_TRUE(button->isEnabled());
    QTest::mousePress(button, Qt::LeftButton);
    EXPECT_TRUE(screen->isTalking());
    QTest::mouseRelease(button, Qt::LeftButton);
}

} // namespace
} // namespace sondrel::test
