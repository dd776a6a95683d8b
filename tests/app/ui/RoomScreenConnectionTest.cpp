// The room screen while the room cannot reach the server: it says so and that it is trying again,
// and the talk button does not look as if what is said went out.
#include "app/ui/Localizable.h"
#include "tests/app/ui/UiFixture.h"

#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace sondrel::test {
namespace {

const QColor kPressedRed(0xd9, 0x3f, 0x3f);

// The colour in the middle of the button as it is drawn now.
QColor middleOf(QPushButton* button) {
    const QImage image = button->grab().toImage();
    return image.pixelColor(image.width() / 2, image.height() / 4);
}

class RoomScreenConnectionTest : public UiFixture {};

TEST_F(RoomScreenConnectionTest, WhileTheServerIsLostTheScreenSaysSoAndTheHeldButtonIsNotRed) {
    RoomScreenViewController* screen = enterRoom(QStringLiteral("anna"), QStringLiteral("lobby"));
    ASSERT_TRUE(screen);
    QPushButton* button = screen->micBtn();
    QLabel* banner = screen->connectionLostLabel();
    EXPECT_FALSE(banner->isVisibleTo(screen));
    QTest::mousePress(button, Qt::LeftButton);
    ASSERT_TRUE(screen->isTalking());
    EXPECT_EQ(middleOf(button), kPressedRed) << "talking, as drawn";

    screen->callback()->serverReachable(false);
    ASSERT_TRUE(waitUntil([&] { return screen->isOffline(); }));
    EXPECT_TRUE(banner->isVisibleTo(screen));
    EXPECT_EQ(banner->text(), Localizable::text(RoomScreenViewController::kConnectionLostKey));
    EXPECT_NE(banner->text(), QLatin1String(RoomScreenViewController::kConnectionLostKey)) << "a localized text";
    EXPECT_EQ(button->text(), Localizable::text(RoomScreenViewController::kReconnectingKey));
    EXPECT_NE(middleOf(button), kPressedRed) << "held, but nothing goes out";
    // Still held: what is said goes out when the server is back.
    EXPECT_TRUE(screen->isTalking());

    screen->callback()->serverReachable(true);
    ASSERT_TRUE(waitUntil([&] { return !screen->isOffline(); }));
    EXPECT_FALSE(banner->isVisibleTo(screen));
    EXPECT_EQ(button->text(), QLatin1String(RoomScreenViewController::kTalkTitle));
    EXPECT_EQ(middleOf(button), kPressedRed);
    QTest::mouseRelease(button, Qt::LeftButton);
    EXPECT_FALSE(screen->isTalking());
}

TEST_F(RoomScreenConnectionTest, AMissingMicrophoneIsStillWhatTheButtonSaysFirst) {
    RoomScreenViewController* screen = enterRoom(QStringLiteral("anna"), QStringLiteral("lobby"));
    ASSERT_TRUE(screen);
    voice()->microphoneWorks = false;
    QTest::mousePress(screen->micBtn(), Qt::LeftButton);
    QTest::mouseRelease(screen->micBtn(), Qt::LeftButton);
    screen->callback()->serverReachable(false);
    ASSERT_TRUE(waitUntil([&] { return screen->isOffline(); }));
    EXPECT_EQ(screen->micBtn()->text(), QLatin1String(RoomScreenViewController::kNoMicrophoneTitle));
    EXPECT_TRUE(screen->connectionLostLabel()->isVisibleTo(screen));
}

} // namespace
} // namespace sondrel::test
