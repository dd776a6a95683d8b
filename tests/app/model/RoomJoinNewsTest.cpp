// Which CONNECTs a member is told of as joins: a newcomer's admission, once; never its own, and
// never again for a member already in the room (its receiver back after a server's restart, an
// announcement caught up twice). What the voice is given stays as before.
#include "tests/app/model/RoomFixture.h"

namespace sondrel::test {
namespace {

class JoinNews : public RoomFixture {
protected:
    // The text of the event, or "-" for none.
    QString told(const char* action, const QString& concerned, const QStringList& members) {
        return room->handleEvent(event(QString::fromLatin1(action), concerned, *ownersCopy(members)))
            .value_or(QStringLiteral("-"));
    }
    static QString dave() { return address(QStringLiteral("dave")); }
};

TEST_F(JoinNews, TheOwnerIsToldOfEachNewcomerOnceAndNeverOfItself) {
    ASSERT_TRUE(open());
    EXPECT_EQ(told("CONNECT", me(), {me()}), "-") << "its own announcement";
    room->addUser(carl());
    EXPECT_EQ(told("CONNECT", carl(), {me(), carl()}), "join_msg");
    // After a restart: every member announces itself again, and the owner too.
    voice->calls.clear();
    EXPECT_EQ(told("CONNECT", carl(), {me(), carl()}), "-");
    EXPECT_EQ(told("CONNECT", me(), {me(), carl()}), "-");
    EXPECT_EQ(told("CONNECT", carl(), {me(), carl()}), "-");
    EXPECT_EQ(voice->calls.calls("addReceiver "), (QStringList{"addReceiver " + carl(), "addReceiver " + carl()}))
        << "each announcement still reaches the voice";
    EXPECT_EQ(callback->calls.calls("join").size(), 5) << "and the screen's list";
    // Gone and back: a join again.
    EXPECT_EQ(told("DISCONNECT", carl(), {me(), carl()}), "leave_msg");
    room->addUser(carl());
    EXPECT_EQ(told("CONNECT", carl(), {me(), carl()}), "join_msg");
    room->rejectUser(carl());
    EXPECT_EQ(told("REJECT", carl(), {me()}), "-");
    room->addUser(carl());
    EXPECT_EQ(told("CONNECT", carl(), {me(), carl()}), "join_msg");
}

TEST_F(JoinNews, AMemberIsToldOnlyOfThoseWhoJoinAfterItsOwnAdmission) {
    putOthersRoom({carl()});
    ASSERT_TRUE(open());
    EXPECT_EQ(told("CONNECT", me(), {bob(), carl(), me()}), "-") << "its own admission";
    for (const QString& present : {bob(), carl(), me(), carl(), bob()}) {
        EXPECT_EQ(told("CONNECT", present, {bob(), carl(), me()}), "-") << present.toStdString();
    }
    EXPECT_EQ(told("CONNECT", dave(), {bob(), carl(), me(), dave()}), "join_msg");
    EXPECT_EQ(told("CONNECT", dave(), {bob(), carl(), me(), dave()}), "-");
}

TEST_F(JoinNews, AnOwnerBackInItsOwnRoomTakesThoseListedForPresent) {
    repository().put(QStringLiteral("topic-1"), QStringLiteral("lobby"), me(), {me(), carl()}, 4);
    ASSERT_TRUE(open());
    ASSERT_TRUE(room->isOwner());
    EXPECT_EQ(told("CONNECT", carl(), {me(), carl()}), "-");
    EXPECT_EQ(told("CONNECT", dave(), {me(), carl(), dave()}), "join_msg");
}

} // namespace
} // namespace sondrel::test
