// A room that ended under its member, closed by its owner or its member rejected: the alert says
// so, and the talk button under it no longer offers to talk.
#include "tests/app/ui/UiFixture.h"

#include <QPushButton>
#include <QTest>
#include <functional>

namespace sondrel::test {
namespace {

class RoomScreenEndedTest : public UiFixture {
protected:
    // Anna talking in her room when it ends as `end` ends it, with that alert.
    void endWhileTalking(int alert, const std::function<void(RoomScreenViewController*)>& end) {
        RoomScreenViewController* screen = enterRoom(QStringLiteral("anna"), QStringLiteral("lobby"));
        ASSERT_TRUE(screen);
        QPushButton* button = screen->micBtn();
        ASSERT_TRUE(waitUntil([&] { return button->isEnabled(); }));
        QTest::mousePress(button, Qt::LeftButton);
        ASSERT_TRUE(screen->isTalking());

        end(screen);
        ASSERT_TRUE(waitUntil([&] { return lastAlert() && lastAlert()->kind() == alert; }));
        EXPECT_FALSE(screen->isTalking());
        EXPECT_FALSE(button->isEnabled());
        QTest::mouseRelease(button, Qt::LeftButton);
        QTest::mousePress(button, Qt::LeftButton);
        EXPECT_FALSE(screen->isTalking()) << "a press under the alert talks";
        QTest::mouseRelease(button, Qt::LeftButton);
    }
};

TEST_F(RoomScreenEndedTest, ARoomClosedByItsOwnerLeavesNoTalkButtonToPress) {
    endWhileTalking(RoomScreenViewController::kAlertClosed,
                    [](RoomScreenViewController* screen) { screen->callback()->userCloseRoom(); });
}

TEST_F(RoomScreenEndedTest, AMemberRejectedFromTheRoomHasNoTalkButtonToPress) {
    endWhileTalking(RoomScreenViewController::kAlertRejected, [](RoomScreenViewController* screen) {
        screen->callback()->userRejectFromRoom(screen->room()->getCurrentUserURL());
    });
}

} // namespace
} // namespace sondrel::test
