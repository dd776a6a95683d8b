// The room screen of a joiner whose room's owner is still deciding: the spinner says that the
// owner is being asked, until the owner's answer lets the joiner in. The owner is a room peer in a
// process of its own.
#include "app/ui/WaitingView.h"
#include "platform/Paths.h"
#include "tests/app/ui/PeerOwnerFixture.h"
#ifdef TAVMESH_E2E_ROOM_PEER
#include "tests/e2e/RoomMember.h"
#endif

#include <QLabel>
#include <QPushButton>

namespace sondrel::test {
namespace {

#ifdef TAVMESH_E2E_ROOM_PEER
// The text under the screen's spinner, or a null text without one.
QString waitingMessage(const RoomScreenViewController* screen) {
    const QWidget* overlay = WaitingView::overlay(screen);
    const auto* label = overlay ? overlay->findChild<QLabel*>(QStringLiteral("WaitingMessage")) : nullptr;
    return label ? label->text() : QString();
}

class RoomScreenAskingTest : public PeerOwnerFixture {
protected:
    // The fixture's voice announces the joiner during its opening, too early for its first request
    // to be published: the owner hears the next one, which comes soon.
    RoomScreenAskingTest() : PeerOwnerFixture({Room::kDefaultJoinWait, std::chrono::milliseconds(400)}) {}
};

TEST_F(RoomScreenAskingTest, AJoinerSeesThatTheOwnerIsAskedUntilTheOwnerLetsItIn) {
    tavmesh::test::Member ben(QStringLiteral("ben"), tavmesh::platform::Paths::resourcesDir(), otherSupport_.path());
    ben.enter(QStringLiteral("lobby"));
    ASSERT_TRUE(ben.waitForCallback(QStringLiteral("join")));

    ASSERT_TRUE(signIn(QStringLiteral("anna")));
    RoomScreenViewController* screen = join(QStringLiteral("lobby"));
    ASSERT_TRUE(screen);
    const QString anna = screen->room()->getCurrentUserURL();
    ASSERT_TRUE(ben.waitForCallback(QStringLiteral("ask ") + anna)) << "the owner's screen asks";
    EXPECT_EQ(waitingMessage(screen), QStringLiteral("Asking the owner of the room…"));
    EXPECT_FALSE(screen->micBtn()->isEnabled());
    // Waiting for the owner, not for a microphone option the newcomer never turned off.
    EXPECT_EQ(screen->micBtn()->text(), QLatin1String(RoomScreenViewController::kTalkTitle));

    EXPECT_EQ(ben.ask(QStringLiteral("admit ") + anna, QStringLiteral("admitted")), QStringLiteral("admitted"));
    ASSERT_TRUE(waitUntil([&] { return !WaitingView::isViewWating(screen); }, std::chrono::seconds(15)));
    EXPECT_TRUE(waitUntil([&] { return screen->micBtn()->isEnabled(); }));
}
#endif

} // namespace
} // namespace sondrel::test
