// Sondrel's rooms against a second user signed in on the same server with a login of its own:
// forged decisions of the owner, forged requests and leaves by the hundred, her events past her
// share, the room's entry removed or written over, a stream as the owner, squatted names.
#include "tests/e2e/RoomIntruderEndToEnd.h"

#include <gtest/gtest.h>

using namespace tavmesh::test;

namespace {

class RoomRights : public RoomIntruderEndToEnd {};

TEST_F(RoomRights, APrivateRoomAdmitsNobodyItsOwnerDidNotAdmitAndLosesNoMember) {
    Member& anna = owner();
    Member& bob = member("bob");
    bob.enter("lobby");
    ASSERT_TRUE(anna.waitForCallback("ask " + bob.address()));
    EXPECT_EQ(anna.ask("admit " + bob.address(), "admitted"), "admitted");
    ASSERT_TRUE(bob.waitForCallback("join"));
    Member& dave = member("dave");
    dave.enter("lobby");
    ASSERT_TRUE(anna.waitForCallback("ask " + dave.address()));

    RoomIntruder carol = intruder();
    const QString topic = carol.registerTopic("lobby");
    ASSERT_FALSE(topic.isEmpty()) << "the name's topic, as every member finds it";
    const QStringList everyone{anna.address(), bob.address(), dave.address()};
    const QStringList withoutBob{anna.address(), dave.address()};
    EXPECT_TRUE(carol.publish(topic, "CONNECT", dave.address(), anna.address(), everyone));
    EXPECT_TRUE(carol.publish(topic, "REJECT", bob.address(), anna.address(), withoutBob));
    EXPECT_TRUE(carol.publish(topic, "CLOSE", anna.address(), anna.address(), everyone));
    for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(carol.publish(topic, "DISCONNECT", bob.address(), anna.address(), withoutBob));
        EXPECT_TRUE(carol.publish(topic, "AUTHORIZE", dave.address(), anna.address(), everyone));
    }
    // Her share of the room's topic runs out: a room's topic is not hers to fill.
    int refused = 0;
    for (int i = 0; i < 100; ++i) {
        refused += carol.publish(topic, "DISCONNECT", bob.address(), anna.address(), withoutBob) ? 0 : 1;
    }
    EXPECT_GT(refused, 0) << "every one of carol's events taken";
    // The room's entry is the owner's: carol neither removes it nor writes hers over it, and she
    // sends as nobody else.
    EXPECT_EQ(carol.unregisterEntry(topic), tavmesh::server::RepositoryService::kNotRegistrantAnswer);
    EXPECT_EQ(carol.registerEntry(topic, anna.address()), tavmesh::server::RepositoryService::kReasonOwner);
    const QString carolsAddress = "tavurl://dev-carol:" + RoomIntruder::login() + "/sondrel/lobby/localReceiver/";
    EXPECT_EQ(carol.registerEntry(topic, carolsAddress), tavmesh::server::RepositoryService::kReasonNotRegistrant);
    EXPECT_EQ(carol.streamFrom(anna.address()), tavmesh::server::StreamingService::kReasonForeignSource);
    // Past the flood, one decision of the owner's: carol's events all came before it.
    EXPECT_EQ(anna.ask("admit " + bob.address(), "admitted"), "admitted");
    EXPECT_TRUE(bob.waitForCallbackCount("join", 2));
    dave.settle(300);

    EXPECT_EQ(dave.state(), "state owner=0 authorized=0 private=0 alive=0 torn=0") << "not admitted by carol";
    EXPECT_EQ(bob.state(), "state owner=0 authorized=1 private=0 alive=0 torn=0") << "neither rejected nor closed";
    EXPECT_EQ(anna.state(), "state owner=1 authorized=1 private=1 alive=1 torn=0");
    EXPECT_TRUE(anna.waitForMembers({anna.address(), bob.address()}));
    EXPECT_TRUE(bob.waitForMembers({anna.address(), bob.address()}));
    EXPECT_EQ(anna.callbacks().count("ask " + dave.address()), 1) << "only dave's own request";
    EXPECT_FALSE(anna.callbacks().contains("left"));
    for (Member* m : {&anna, &bob, &dave}) {
        EXPECT_FALSE(m->callbacks().contains("close"));
        EXPECT_FALSE(m->callbacks().contains("reject " + bob.address()));
    }

    // The owner's own decisions still count.
    EXPECT_EQ(anna.ask("admit " + dave.address(), "admitted"), "admitted");
    EXPECT_TRUE(dave.waitForCallback("join"));
    EXPECT_TRUE(anna.waitForMembers({anna.address(), bob.address(), dave.address()}));
}

TEST_F(RoomRights, ANameWhoseTopicAnotherUserMadeFirstIsTakenAndNeitherRunNorJoined) {
    RoomIntruder carol = intruder();
    ASSERT_FALSE(carol.registerTopic("lobby").isEmpty());
    Member& anna = member("anna");
    ASSERT_EQ(anna.waitFor("ready"), "ready");
    anna.send("signin anna dev-anna\nopen lobby");
    // No room under the name, which carol keeps.
    EXPECT_EQ(anna.waitFor("open"), "open failed no room");
    EXPECT_EQ(anna.state(), "state none");

    // A name nobody took still opens.
    EXPECT_TRUE(anna.ask("open plaza", "open").startsWith("opened owner"));
}

} // namespace
