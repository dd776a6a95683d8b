// The room screen of a member whose room's owner was killed: once the owner's entry is no longer
// kept, the alert says that the owner has gone, the talk button no longer talks, and OK goes back
// out of the room. The owner is a room peer in a process of its own, with a short lease.
#include "app/model/GlobalClass.h"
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

class RoomScreenOwnerGoneTest : public PeerOwnerFixture {
protected:
    RoomScreenOwnerGoneTest() : PeerOwnerFixture(Room::joinTimes()) {}

    void SetUp() override {
        PeerOwnerFixture::SetUp();
        // This member looks for the owner's entry at each tick.
        previous_ = Room::setKeepAlivePeriod(kPeriod);
    }
    void TearDown() override {
        PeerOwnerFixture::TearDown();
        Room::setKeepAlivePeriod(previous_);
    }

    static constexpr auto kPeriod = 300ms;
    static constexpr int kLeaseSeconds = 2;

private:
    std::chrono::milliseconds previous_{};
};

TEST_F(RoomScreenOwnerGoneTest, AMemberWhoseOwnerWasKilledIsToldSoAndGoesBackOutOfTheRoom) {
    tavmesh::test::Member ben(QStringLiteral("ben"), tavmesh::platform::Paths::resourcesDir(),
                              otherSupport_.path());
    ben.enter(QStringLiteral("lobby"),
              QStringLiteral("lease %1\nkeepalive %2\nanswer admit").arg(kLeaseSeconds).arg(kPeriod.count()));
    ASSERT_TRUE(ben.waitForCallback(QStringLiteral("join")));

    ASSERT_TRUE(signIn(QStringLiteral("anna")));
    RoomScreenViewController* screen = join(QStringLiteral("lobby"));
    ASSERT_TRUE(screen);
    ASSERT_FALSE(screen->room()->isOwner());
    QPushButton* button = screen->micBtn();
    ASSERT_TRUE(waitUntil([&] { return button->isEnabled(); }, 20s)) << "admitted by ben";
    ben.kill();

    AlertView* alert = waitForAlert(std::chrono::seconds(kLeaseSeconds) + 20s);
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->kind(), RoomScreenViewController::kAlertOwnerGone);
    EXPECT_EQ(alert->title(), QStringLiteral("Owner gone"));
    EXPECT_EQ(alert->message(), QStringLiteral("The owner of the room has gone: the room is closed."));
    EXPECT_EQ(alert->buttonTitles(), QStringList{QStringLiteral("OK")});
    EXPECT_FALSE(button->isEnabled()) << "nothing said would reach anyone";
    EXPECT_FALSE(GlobalClass::sharedGlobalClass()->currentRoom()) << "the room was left already";

    // Back where the room was opened from, as after a close.
    backOutOfTheRoom(alert);
}
#endif

} // namespace
} // namespace sondrel::test
