// The room screen of a joiner whose room's owner never answers: the spinner while it waits, then
// the reason, and OK back out of the room. The owner is a room peer in a process of its own, killed.
#include "app/model/GlobalClass.h"
#include "app/ui/CreateOrJoinViewController.h"
#include "app/ui/WaitingView.h"
#include "platform/Paths.h"
#include "tests/app/ui/PeerOwnerFixture.h"
#ifdef TAVMESH_E2E_ROOM_PEER
#include "tests/e2e/RoomMember.h"
#endif

#include <QPushButton>

namespace sondrel::test {
namespace {

#ifdef TAVMESH_E2E_ROOM_PEER
using namespace std::chrono_literals;

class RoomScreenNoAnswerTest : public PeerOwnerFixture {
protected:
    static constexpr auto kWait = 1500ms;

    RoomScreenNoAnswerTest() : PeerOwnerFixture({kWait, 400ms}) {}
};

TEST_F(RoomScreenNoAnswerTest, AJoinerWhoseOwnerIsGoneIsToldSoAndGoesBackOutOfTheRoom) {
    tavmesh::test::Member ben(QStringLiteral("ben"), tavmesh::platform::Paths::resourcesDir(), otherSupport_.path());
    ben.enter(QStringLiteral("lobby"));
    ASSERT_TRUE(ben.waitForCallback(QStringLiteral("join")));
    ben.kill();

    ASSERT_TRUE(signIn(QStringLiteral("anna")));
    RoomScreenViewController* screen = join(QStringLiteral("lobby"));
    ASSERT_TRUE(screen);
    ASSERT_FALSE(screen->room()->isOwner());
    EXPECT_TRUE(WaitingView::isViewWating(screen)) << "waiting for the owner";
    EXPECT_FALSE(screen->micBtn()->isEnabled());

    AlertView* alert = waitForAlert(kWait + 10s);
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->kind(), RoomScreenViewController::kAlertNoAnswer);
    EXPECT_EQ(alert->title(), QStringLiteral("No answer"));
    EXPECT_EQ(alert->message(), QStringLiteral("The owner of the room does not answer. Try again later."));
    EXPECT_EQ(alert->buttonTitles(), QStringList{QStringLiteral("OK")});
    EXPECT_FALSE(WaitingView::isViewWating(screen)) << "the spinner gives way to the reason";
    EXPECT_FALSE(GlobalClass::sharedGlobalClass()->currentRoom()) << "the room was left already";
    EXPECT_EQ(top<RoomScreenViewController>(), screen);

    // Back where the room was opened from, as after a refusal.
    backOutOfTheRoom(alert);
}
#endif

} // namespace
} // namespace sondrel::test
