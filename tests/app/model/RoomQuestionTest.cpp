// An owner asked again about the same newcomer (a joiner sends its request again while it waits)
// asks its screen once, until it answers or the newcomer leaves.
#include "tests/app/model/RoomFixture.h"

namespace sondrel::test {
namespace {

using RepeatedRequest = RoomFixture;

TEST_F(RepeatedRequest, TheOwnerAsksItsScreenOnceUntilTheQuestionIsAnsweredOrTheNewcomerLeaves) {
    ASSERT_TRUE(open());
    ASSERT_TRUE(room->isPrivate());
    const QString dave = address(QStringLiteral("dave"));
    const auto request = [&] { return room->handleEvent(event("AUTHORIZE", dave, *ownersCopy({me()}))); };
    EXPECT_EQ(request(), std::optional<QString>("ask_msg"));
    EXPECT_EQ(request(), std::nullopt);
    EXPECT_EQ(request(), std::nullopt);
    EXPECT_EQ(callback->calls.calls("ask "), QStringList{"ask " + dave});
    // The newcomer gave up: coming back, it is asked about again.
    room->handleEvent(event("DISCONNECT", dave, *ownersCopy({me()})));
    EXPECT_EQ(request(), std::optional<QString>("ask_msg"));
    // Refused: asking again asks again.
    room->rejectUser(dave);
    EXPECT_EQ(request(), std::optional<QString>("ask_msg"));
    EXPECT_EQ(callback->calls.calls("ask ").size(), 3);
}

} // namespace
} // namespace sondrel::test
