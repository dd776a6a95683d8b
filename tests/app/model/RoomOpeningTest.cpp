// Opening a room: which path the repository's answer leads to, and what each path sets, reports,
// writes and asks of the voice manager, in order.
#include "tests/app/model/RoomFixture.h"

namespace sondrel::test {
namespace {

using Opening = RoomFixture;

TEST_F(Opening, ARoomNotInTheRepositoryIsCreatedWithThisMemberAsItsOwnerAndOnlyMember) {
    ASSERT_TRUE(open());
    EXPECT_TRUE(room->isOwner());
    EXPECT_TRUE(room->isAuthorized());
    EXPECT_TRUE(room->isPrivate());
    EXPECT_TRUE(room->isAlive());
    EXPECT_EQ(session->current(), room);
    EXPECT_EQ(topic().calls.calls(), (QStringList{"register", "subscribe"}));
    EXPECT_EQ(repository().calls.calls(), (QStringList{"discover", "update v1"}));
    const auto entry = repository().entry(QStringLiteral("topic-1"));
    ASSERT_TRUE(entry) << "the entry's uid is the topic's id";
    EXPECT_EQ(entry->owner(), me());
    EXPECT_EQ(entry->version(), 1);
    EXPECT_EQ(FakeRepository::names(entry->params()), QStringList{me()});
    EXPECT_EQ(entry->paramValueForName(me()), "anna");
    EXPECT_EQ(callback->calls.calls(), (QStringList{"property 3 1", "property 4 1", "property 0 1", "property 5 1",
                                                    "property 2 1", "property 1 1"}));
    EXPECT_EQ(voice->calls.calls(), (QStringList{"bip 1", "proximity 1", "micro 1", "speaker 1", "startSpeaker 1",
                                                 "launch"}));
    EXPECT_EQ(voice->roomMembers(), QStringList{me()});
}

TEST_F(Opening, AnotherMembersRoomMakesThisMemberAWaitingJoinerThatWritesNothing) {
    putOthersRoom({carl()});
    ASSERT_TRUE(open());
    EXPECT_FALSE(room->isOwner());
    EXPECT_FALSE(room->isAuthorized());
    EXPECT_FALSE(room->isPrivate());
    EXPECT_FALSE(room->isAlive());
    EXPECT_EQ(repository().calls.calls(), QStringList{"discover"});
    EXPECT_EQ(FakeRepository::names(room->members()), (QStringList{bob(), carl()})) << "exactly as downloaded";
    EXPECT_EQ(room->owner(), bob());
    EXPECT_EQ(callback->calls.calls(),
              (QStringList{"property 3 1", "property 4 1", "property 0 0", "property 5 0"}));
    EXPECT_EQ(voice->calls.calls(), (QStringList{"bip 1", "proximity 1", "launch"}));
}

TEST_F(Opening, OnesOwnRoomStillInTheRepositoryIsReopenedWithThisMemberListedOnce) {
    repository().put(QStringLiteral("topic-1"), QStringLiteral("lobby"), me(), {me(), bob()}, 4);
    ASSERT_TRUE(open());
    EXPECT_TRUE(room->isOwner());
    EXPECT_TRUE(room->isAuthorized());
    EXPECT_TRUE(room->isAlive());
    EXPECT_EQ(repository().calls.calls(), (QStringList{"discover", "discover", "update v5"}));
    EXPECT_EQ(FakeRepository::names(repository().entry("topic-1")->params()), (QStringList{me(), bob()}));
}

TEST_F(Opening, AnUnreachableRepositoryFailsTheOpeningAndLeavesNothingBehind) {
    repository().unreachable = true;
    EXPECT_FALSE(open()) << "taking the room for a new one would make a second owner";
    EXPECT_FALSE(session->current());
    EXPECT_EQ(topic().calls.calls(), (QStringList{"register", "subscribe", "unsubscribe"}));
    EXPECT_EQ(repository().calls.calls("update"), QStringList());
    ASSERT_TRUE(voice);
    EXPECT_EQ(voice->calls.calls().last(), "stop");
}

TEST_F(Opening, ARegistrationRefusedByTheBrokerStillSubscribes) {
    topic().registerResult = -4;
    ASSERT_TRUE(open());
    EXPECT_EQ(topic().calls.calls(), (QStringList{"register", "subscribe"}));
}

TEST_F(Opening, TheLookupNamesTheTypeAndTakesTheRoomNameLiterally) {
    // "a.b" as a pattern would match "axb"; an entry of another type is no room.
    repository().put(QStringLiteral("u1"), QStringLiteral("axb"), bob(), {bob()});
    repository().put(QStringLiteral("u2"), QStringLiteral("a.b"), bob(), {bob()});
    repository().entry("u2")->setResType(QStringLiteral("address"));
    ASSERT_TRUE(open(QStringLiteral("a.b")));
    EXPECT_TRUE(room->isOwner()) << "neither entry is the room a.b";
}

struct BadIdentity {
    const char* what;
    VoiceIdentity identity;
    const char* room;
};

class OpeningRefused : public RoomFixture, public ::testing::WithParamInterface<BadIdentity> {};

TEST_P(OpeningRefused, ASessionThatCannotMakeAMemberAddressOpensNothing) {
    session->identity_ = GetParam().identity;
    EXPECT_FALSE(open(QString::fromLatin1(GetParam().room)));
    EXPECT_FALSE(session->current());
    EXPECT_EQ(session->calls.calls(), QStringList()) << "no topic made";
    EXPECT_FALSE(voice) << "no voice manager made";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpeningRefused,
    ::testing::Values(BadIdentity{"no user", {"dev1", {}, "example.org"}, "lobby"},
                      BadIdentity{"blank in the name", {"dev1", "an na", "example.org"}, "lobby"},
                      BadIdentity{"no device", {{}, "anna", "example.org"}, "lobby"},
                      BadIdentity{"colon in the device", {"dev:1", "anna", "example.org"}, "lobby"},
                      BadIdentity{"no mail domain", {"dev1", "anna", {}}, "lobby"},
                      BadIdentity{"mail domain with a dash", {"dev1", "anna", "ex-ample.org"}, "lobby"},
                      BadIdentity{"slash in the room", {"dev1", "anna", "example.org"}, "lob/by"},
                      BadIdentity{"blank in the room", {"dev1", "anna", "example.org"}, "lob by"}),
    [](const auto& info) {
        QString name = QString::fromLatin1(info.param.what);
        name.replace(QLatin1Char(' '), QLatin1Char('_'));
        return name.toStdString();
    });

} // namespace
} // namespace sondrel::test
