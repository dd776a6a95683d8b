// The member writes with their retries, the flags' setters, leaving and the keep-alive.
#include "tests/app/model/RoomFixture.h"

#include "discovery/ResourceDescriptionXMLParser.h"
#include "platform/log/LogSink.h"
#include "tests/support/EventLoopWait.h"

#include <QThread>

namespace sondrel::test {
namespace {

using Members = RoomFixture;

TEST_F(Members, AWriteRefusedThreeTimesGivesUpAfterThreeDownloadsWritesAndWaits) {
    ASSERT_TRUE(open());
    // Opening the room already looked for the entry and wrote it as version 1; clearing leaves
    // only the calls of the write under test.
    repository().calls.clear();
    repository().refuseUpdates = 3;
    // Each try downloads the stored version 1, which the fake raises to 2 before refusing it,
    // hence "update v2" three times instead of a climbing number.
    EXPECT_TRUE(room->rejectUser(bob())) << "the owner's answer, whatever the write gave";
    EXPECT_EQ(repository().calls.calls(),
              (QStringList{"discover", "update v2", "discover", "update v2", "discover", "update v2"}))
        << "each try starts from the downloaded entry";
    // A wait follows the last refusal too, so three tries give three waits. The numbers are the
    // bounds of the random waits, which the fixture records without waiting.
    EXPECT_EQ(waits.calls(), (QStringList{"1000", "1000", "1000"}));
    EXPECT_EQ(topic().calls.calls("publish"), QStringList{"publish REJECT " + bob()}) << "published all the same";
}

TEST_F(Members, AWriteRefusedOnceSucceedsOnItsSecondTry) {
    ASSERT_TRUE(open());
    repository().calls.clear();
    repository().refuseUpdates = 1;
    room->addUser(bob());
    EXPECT_EQ(repository().calls.calls(), (QStringList{"discover", "update v2", "discover", "update v2"}));
    // Only the refused try is followed by a wait; the one that succeeds ends the write.
    EXPECT_EQ(waits.calls(), QStringList{"1000"});
    EXPECT_EQ(FakeRepository::names(repository().entry("topic-1")->params()), (QStringList{me(), bob()}));
}

TEST_F(Members, AnEntryThatCannotBeDownloadedEndsTheWriteAtOnce) {
    ASSERT_TRUE(open());
    // The two ways a download can give nothing: first the repository does not answer, then it
    // answers with an empty list because the entry is gone. Neither leads to an update or a wait.
    for (const bool unreachable : {true, false}) {
        repository().calls.clear();
        repository().unreachable = unreachable;
        if (!unreachable) {
            repository().clearEntries();
        }
        room->addUser(bob());
        EXPECT_EQ(repository().calls.calls(), QStringList{"discover"}) << unreachable;
        EXPECT_EQ(waits.calls(), QStringList());
    }
    // The topic's log is not cleared between the rounds, so it holds one CONNECT from each: the
    // announcement goes out although the member could not be written.
    EXPECT_EQ(topic().calls.calls("publish"), (QStringList{"publish CONNECT " + bob(), "publish CONNECT " + bob()}));
}

TEST_F(Members, AddingAMemberTwiceListsItOnce) {
    ASSERT_TRUE(open());
    room->addUser(bob());
    room->addUser(bob());
    EXPECT_EQ(FakeRepository::names(room->members()), (QStringList{me(), bob()}));
    EXPECT_EQ(voice->roomMembers(), (QStringList{me(), bob()}));
}

TEST_F(Members, ACreationRefusedEveryTimeStillOpensTheRoom) {
    repository().refuseUpdates = 3;
    ASSERT_TRUE(open());
    // A creation looks only once and then sends the same entry again, so each refused try leaves
    // the version one higher. This differs from a member write, which downloads before each try.
    EXPECT_EQ(repository().calls.calls(), (QStringList{"discover", "update v1", "update v2", "update v3"}));
    EXPECT_EQ(waits.calls().size(), 3);
    EXPECT_TRUE(room->isAlive()) << "the keep-alive registers it at its next tick";
}

TEST_F(Members, TheMemberListHandedOutIsASnapshot) {
    ASSERT_TRUE(open());
    tavmesh::ResourceParamList snapshot = room->members();
    // Changes a param first and the list afterwards: a copy of the list that still shared its
    // params would let the changed value through to the room.
    snapshot.first()->setValue(QStringLiteral("changed"));
    snapshot.clear();
    EXPECT_EQ(room->paramValueForName(me()), "anna");
}

// Who may change what, before and after admission.
TEST_F(Members, AJoinersSettersAreGatedUntilItIsAdmitted) {
    putOthersRoom();
    ASSERT_TRUE(open());
    callback->calls.clear();
    voice->calls.clear();
    room->setIsPrivate(true);
    EXPECT_FALSE(room->isPrivate());
    EXPECT_EQ(callback->calls.calls(), QStringList()) << "a joiner makes no room private";
    // Only making the room private is barred to a joiner; making it open goes through and is
    // reported to the callback.
    room->setIsPrivate(false);
    EXPECT_EQ(callback->calls.calls(), QStringList{"property 0 0"});

    EXPECT_FALSE(room->startMicrophone(true));
    room->startSpeaker(true);
    room->setIsMicro(true);
    room->setIsSpeaker(false);
    EXPECT_EQ(voice->calls.calls(), QStringList()) << "ignored before admission";
    // Stopping the microphone or the speaker is let through before admission, as are the beep and
    // proximity flags, while setIsSpeaker(false) above was not. The true comes from the fake,
    // which accepts any switching off.
    EXPECT_TRUE(room->startMicrophone(false));
    room->startSpeaker(false);
    room->setIsBip(false);
    room->setIsProximity(false);
    EXPECT_EQ(voice->calls.calls(),
              (QStringList{"startMicrophone 0", "startSpeaker 0", "bip 0", "proximity 0"}));

    room->setIsAuthorized(true);
    voice->calls.clear();
    EXPECT_TRUE(room->startMicrophone(true));
    room->setIsMicro(false);
    EXPECT_EQ(voice->calls.calls(), (QStringList{"startMicrophone 1", "micro 0"}));
}

TEST_F(Members, TheOwnerMakesItsRoomOpenAndPrivateAgain) {
    ASSERT_TRUE(open());
    callback->calls.clear();
    room->setIsPrivate(false);
    room->setIsPrivate(true);
    EXPECT_TRUE(room->isPrivate());
    EXPECT_EQ(callback->calls.calls(), (QStringList{"property 0 0", "property 0 1"}));
    EXPECT_FALSE(Room::open("lobby", callback, nullptr, {})) << "no session, no room";
}

TEST_F(Members, AMemberThatIsNotTheOwnerRejectsNobody) {
    putOthersRoom({carl()});
    ASSERT_TRUE(open());
    repository().calls.clear();
    // Turned down before anything is downloaded or published. The topic's log was not cleared, so
    // its check also shows that merely opening another's room publishes nothing.
    EXPECT_FALSE(room->rejectUser(carl()));
    EXPECT_EQ(repository().calls.calls(), QStringList());
    EXPECT_EQ(topic().calls.calls("publish"), QStringList());
}

TEST_F(Members, TheOwnerLeavingClosesTheRoomAndRemovesItsEntry) {
    ASSERT_TRUE(open());
    topic().calls.clear();
    room->leaveRoom();
    EXPECT_TRUE(room->isTornDown());
    EXPECT_FALSE(room->isAlive());
    EXPECT_FALSE(session->current());
    // CLOSE has to come first, as the members hear of it through the topic that the second call
    // gives up.
    EXPECT_EQ(topic().calls.calls(), (QStringList{"publish CLOSE " + me(), "unregister"}));
    EXPECT_EQ(repository().calls.calls().last(), "unregister topic-1");
    EXPECT_FALSE(repository().entry("topic-1"));
    EXPECT_EQ(voice->calls.calls().last(), "stop");
    room->leaveRoom();
    EXPECT_EQ(topic().calls.calls().size(), 2) << "a torn-down room does nothing more";
}

TEST_F(Members, AMemberLeavingWritesNothingAndUnsubscribes) {
    putOthersRoom({me(), carl()});
    ASSERT_TRUE(open());
    topic().calls.clear();
    room->leaveRoom();
    EXPECT_EQ(topic().calls.calls(), (QStringList{"publish DISCONNECT " + me(), "unsubscribe"}));
    EXPECT_EQ(repository().calls.calls("update"), QStringList()) << "the owner writes the member list";
    // The stored entry still lists the leaver, whereas the copy sent with DISCONNECT, checked
    // below, no longer does.
    EXPECT_EQ(FakeRepository::names(repository().entry("topic-1")->params()), (QStringList{bob(), me(), carl()}));
    tavmesh::ResourceDescriptionXMLParser parser;
    const auto copy = parser.loadResourceDescriptionFromXML(topic().published());
    ASSERT_TRUE(copy);
    EXPECT_EQ(FakeRepository::names(copy->params()), (QStringList{bob(), carl()})) << "the copy is as before";
    EXPECT_EQ(voice->calls.calls().last(), "stop");
    EXPECT_FALSE(session->current());
}

TEST_F(Members, ThePublishedCopyIsTheRoomAsThisMemberKnowsIt) {
    ASSERT_TRUE(open());
    room->addUser(bob());
    tavmesh::ResourceDescriptionXMLParser parser;
    const auto copy = parser.loadResourceDescriptionFromXML(topic().published());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->owner(), me());
    EXPECT_EQ(copy->resName(), "lobby");
    EXPECT_EQ(copy->resType(), "Sondrel");
    EXPECT_EQ(copy->uid(), "topic-1");
    // The creation stored version 1, and writing bob raised it to 2; the copy published afterwards
    // carries the new number.
    EXPECT_EQ(copy->version(), 2);
    EXPECT_EQ(FakeRepository::names(copy->params()), (QStringList{me(), bob()}));
}

TEST_F(Members, AnnouncingOneselfAsksForAdmissionUntilAdmitted) {
    putOthersRoom();
    ASSERT_TRUE(open());
    room->connectSelf();
    room->setIsAuthorized(true);
    room->connectSelf();
    // The same call asks with AUTHORIZE before admission and announces with CONNECT after it.
    EXPECT_EQ(topic().calls.calls("publish"), (QStringList{"publish AUTHORIZE " + me(), "publish CONNECT " + me()}));
    topic().publishResult = -4;
    EXPECT_FALSE(room->sendNotificationForUser(me(), QStringLiteral("CONNECT")));
}

// The keep-alive's period is short here; its ticks run on its own thread.
class KeepAlive : public RoomFixture {
protected:
    void SetUp() override {
        // The fixture is set up first; the short period must be in place before a test opens its
        // room and the keep-alive starts.
        RoomFixture::SetUp();
        previous_ = Room::setKeepAlivePeriod(std::chrono::milliseconds(30));
    }
    void TearDown() override {
        // The room leaves here, which ends its keep-alive, before the usual period is put back for
        // later tests.
        RoomFixture::TearDown();
        Room::setKeepAlivePeriod(previous_);
    }
    // Counts attempts, failed ones included, because the fake records a call before it decides the
    // result. "unregister" is not counted, as the prefix has to stand at the start.
    int registrations() const { return int(session->repository_->calls.calls("register").size()); }

private:
    std::chrono::milliseconds previous_{};
};

TEST_F(KeepAlive, TheOwnersEntryIsRegisteredAgainEachPeriodUntilItLeaves) {
    ASSERT_TRUE(open());
    EXPECT_EQ(registrations(), 0) << "the first registration comes one period after the start";
    ASSERT_TRUE(tavmesh::test::waitUntil([this] { return registrations() >= 3; }, std::chrono::seconds(10)));
    EXPECT_EQ(repository().calls.calls("register").first(), "register v1") << "without raising the version";
    room->leaveRoom();
    const int after = registrations();
    // Five periods of 30 ms, long enough for a keep-alive still running to show itself.
    QThread::msleep(150);
    EXPECT_EQ(registrations(), after);
}

TEST_F(KeepAlive, AJoinerKeepsNothingAlive) {
    putOthersRoom();
    ASSERT_TRUE(open());
    QThread::msleep(150);
    EXPECT_EQ(registrations(), 0);
}

TEST_F(KeepAlive, AFailedRegistrationIsLoggedAndTriedAgainAtTheNextTick) {
    ASSERT_TRUE(open());
    repository().unreachable = true;
    tavmesh::platform::LogCapture log;
    // Waits for the second attempt because a call is recorded before its failure is known; once
    // the second has begun, the first has been dealt with and logged.
    ASSERT_TRUE(tavmesh::test::waitUntil([this] { return registrations() >= 2; }, std::chrono::seconds(10)));
    EXPECT_TRUE(log.contains("[ERROR] - Problem with the Resource life keeper function !"));
    EXPECT_TRUE(log.contains("Keeping the room alive"));
}

TEST_F(KeepAlive, ARoomDroppedWithoutLeavingEndsItsThread) {
    ASSERT_TRUE(open());
    std::weak_ptr<Room> weak = room;
    // The session owns the room too, so both pointers must go. The expired weak pointer then shows
    // that the keep-alive's thread does not hold the room, which would keep both going for good.
    session->setCurrentRoom(nullptr);
    room.reset();
    EXPECT_TRUE(weak.expired());
}

} // namespace
} // namespace sondrel::test
