// What a room does on each room event: the handler table by action, by whom it concerns and by
// this member's state; the owner's rule; the checks that keep forged or stale events out; and one
// event at a time.
#include "tests/app/model/RoomFixture.h"

#include "platform/log/LogSink.h"

#include <QThread>

namespace sondrel::test {
namespace {

// Owner and Member are admitted states; Waiting is a joiner whose request has not been answered.
// In the Owner state, Self and RoomOwner are the same address.
enum class State { Owner, Member, Waiting };
enum class Who { Self, Other, RoomOwner };

struct HandlerCase {
    State state;
    const char* action;
    Who concerned;
    QStringList callbacks; // "%1" stands for the concerned address
    const char* text;      // the key of the text returned, or nothing
    bool tornDown;
};

// GoogleTest finds this overload by the argument's type and uses it to name the row in a failure
// message, where it would otherwise dump the struct's bytes.
void PrintTo(const HandlerCase& c, std::ostream* os) {
    *os << "state " << int(c.state) << " " << c.action << " concerning " << int(c.concerned);
}

// The table test reads its row through GetParam(). Tests declared on this fixture with TEST_F have
// no row and pick their state by calling enter() themselves.
class Handlers : public RoomFixture, public ::testing::WithParamInterface<HandlerCase> {
protected:
    // The room in that state: the owner alone in its private room; bob's room with carl, this
    // member admitted or still waiting.
    void enter(State state) {
        // The entry has to be there before open(), because finding bob's entry is what makes this
        // member a joiner. With no entry under the name, open() makes the room its own.
        if (state != State::Owner) {
            putOthersRoom(state == State::Member ? QStringList{me(), carl()} : QStringList{carl()});
        }
        ASSERT_TRUE(open());
        if (state == State::Member) {
            room->setIsAuthorized(true);
        }
        // Opening and authorizing leave calls in the recorders. They are cleared so that a test
        // compares just what its event caused.
        callback->calls.clear();
        voice->calls.clear();
        topic().calls.clear();
    }
    QString whom(Who who) const {
        switch (who) {
        case Who::Self:
            return me();
        case Who::RoomOwner:
            return room->owner();
        case Who::Other:
            break;
        }
        return carl();
    }
    // The owner's copy of the room one version on, with the concerned member in it.
    std::shared_ptr<tavmesh::ResourceDescription> copyWith(const QString& concerned) const {
        // A newcomer is appended, so a copy for carl in the owner's empty room lists the owner and
        // then carl. A member already there is not listed twice, and the order stays as it was.
        QStringList members = FakeRepository::names(room->members());
        if (!members.contains(concerned)) {
            members << concerned;
        }
        return ownersCopy(members);
    }
};

TEST_P(Handlers, EachEventDoesWhatItsRowSays) {
    const HandlerCase& c = GetParam();
    enter(c.state);
    // The address and the copy are both taken from the room before the event is handled, since
    // handling may change the member list or tear the room down.
    const QString concerned = whom(c.concerned);
    const auto text = room->handleEvent(event(QString::fromLatin1(c.action), concerned, *copyWith(concerned)));
    QStringList expected;
    // Only some rows hold "%1"; arg() returns the other strings unchanged. The lists are compared
    // in order, so a callback made too early fails the row as well as a missing one.
    for (const QString& call : c.callbacks) {
        expected << call.arg(concerned);
    }
    EXPECT_EQ(callback->calls.calls(), expected);
    if (c.text) {
        EXPECT_EQ(text, std::optional<QString>(QString::fromLatin1(c.text))) << "no translation: the key";
    } else {
        EXPECT_EQ(text, std::nullopt);
    }
    EXPECT_EQ(room->isTornDown(), c.tornDown);
    // The session must let go of the room exactly when the room is torn down, and keep it in every
    // other row.
    EXPECT_EQ(session->current() == nullptr, c.tornDown);
}

const QStringList kAdmitted{"property 5 1", "property 2 1", "property 1 1", "join"};
const QStringList kRejected{"property 5 0", "reject %1"};

// The same event differs by state. "CONNECT" for another gives the owner a callback and a text, an
// admitted member the callback alone, and a waiting joiner neither. "AUTHORIZE" for another is a
// question to the owner and nothing to a member. An unknown action such as "HELLO" changes
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, Handlers,
    ::testing::Values(
        HandlerCase{State::Owner, "CONNECT", Who::Self, kAdmitted, nullptr, false},
        HandlerCase{State::Owner, "CONNECT", Who::Other, {"join"}, "join_msg", false},
        HandlerCase{State::Owner, "DISCONNECT", Who::Other, {"left"}, "leave_msg", false},
        HandlerCase{State::Owner, "AUTHORIZE", Who::Other, {"ask %1"}, "ask_msg", false},
        HandlerCase{State::Owner, "REJECT", Who::Other, {"reject %1"}, nullptr, false},
        HandlerCase{State::Owner, "CLOSE", Who::Self, {}, nullptr, false},
        HandlerCase{State::Member, "CONNECT", Who::Self, kAdmitted, nullptr, false},
        HandlerCase{State::Member, "CONNECT", Who::Other, {"join"}, nullptr, false},
        HandlerCase{State::Member, "DISCONNECT", Who::Other, {"left"}, "leave_msg", false},
        HandlerCase{State::Member, "AUTHORIZE", Who::Other, {}, nullptr, false},
        HandlerCase{State::Member, "REJECT", Who::Self, kRejected, "reject_msg", true},
        HandlerCase{State::Member, "REJECT", Who::Other, {"reject %1"}, nullptr, false},
        HandlerCase{State::Member, "CLOSE", Who::RoomOwner, {"close"}, "close_msg", true},
        HandlerCase{State::Waiting, "CONNECT", Who::Self, kAdmitted, nullptr, false},
        HandlerCase{State::Waiting, "CONNECT", Who::Other, {}, nullptr, false},
        HandlerCase{State::Waiting, "DISCONNECT", Who::Other, {"left"}, "leave_msg", false},
        HandlerCase{State::Waiting, "AUTHORIZE", Who::Self, {}, nullptr, false},
        HandlerCase{State::Waiting, "REJECT", Who::Self, kRejected, "reject_msg", true},
        HandlerCase{State::Waiting, "CLOSE", Who::RoomOwner, {"close"}, "close_msg", true},
        HandlerCase{State::Waiting, "HELLO", Who::Self, {}, nullptr, false}));

using Events = Handlers;

// The copy lists bob, carl and this member; the voice gets bob and carl in a single call, without
// this member's own address. The destinations are set before the microphone and the speaker go on,
// and the expected list fixes that order.
TEST_F(Events, AdmissionAddsEveryOtherMemberToTheVoiceAtOnceAndTurnsTalkingOn) {
    enter(State::Waiting);
    room->handleEvent(event("CONNECT", me(), *ownersCopy({bob(), carl(), me()})));
    EXPECT_TRUE(room->isAuthorized());
    EXPECT_EQ(voice->calls.calls(), (QStringList{"addReceivers " + bob() + "," + carl(), "micro 1", "speaker 1",
                                                 "startSpeaker 1"}));
    EXPECT_EQ(FakeRepository::names(room->members()), (QStringList{bob(), carl(), me()}));
}

// The copies carry rising versions, so none of them is dropped as stale. The second announcement
// of dave adds him again although he is already a member. When he leaves, the room's member list
// loses him but no further call reaches the voice.
TEST_F(Events, AnAdmittedMemberAddsTheNewcomerEachTimeItIsAnnounced) {
    enter(State::Member);
    const QString dave = address(QStringLiteral("dave"));
    room->handleEvent(event("CONNECT", dave, *ownersCopy({bob(), me(), carl(), dave})));
    room->handleEvent(event("CONNECT", dave, *ownersCopy({bob(), me(), carl(), dave}, 2)));
    EXPECT_EQ(voice->calls.calls(), (QStringList{"addReceiver " + dave, "addReceiver " + dave}));
    room->handleEvent(event("DISCONNECT", dave, *ownersCopy({bob(), me(), carl()}, 3)));
    EXPECT_EQ(voice->calls.calls().size(), 2) << "a departed member stays among the destinations";
    EXPECT_EQ(voice->roomMembers(), (QStringList{bob(), me(), carl()}));
}

// Merging the member list does not depend on being admitted, but adding destinations does. Carl
// was there from the start, and dave's admission reaches the list while the voice stays untouched.
TEST_F(Events, AWaitingJoinerMergesWhatOthersAreAdmittedTo) {
    enter(State::Waiting);
    const QString dave = address(QStringLiteral("dave"));
    room->handleEvent(event("CONNECT", dave, *ownersCopy({bob(), carl(), dave})));
    EXPECT_EQ(FakeRepository::names(room->members()), (QStringList{bob(), carl(), dave}));
    EXPECT_EQ(voice->calls.calls(), QStringList()) << "no destination before its own admission";
}

// The owner's rule for "AUTHORIZE", from the entry downloaded afresh.
struct OwnerRuleCase {
    const char* what;
    bool isPrivate;
    bool alreadyMember;
    bool asks;
};

class OwnersRule : public Handlers {};

// Asking and admitting exclude each other. When the owner is asked, the callback and the text are
// given and nothing is published. When the rule admits, no callback or text is given: the entry is
// written with the newcomer and "CONNECT" is published for it.
TEST_F(OwnersRule, APrivateRoomAsksForANewcomerAndAdmitsAMemberComingBackOrAnyoneInAnOpenRoom) {
    const OwnerRuleCase cases[] = {{"private, newcomer", true, false, true},
                                   {"private, member coming back", true, true, false},
                                   {"open room, newcomer", false, false, false}};
    for (const OwnerRuleCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from a new session and callback, so carl's membership from one row
        // cannot turn him into a returning member in the next.
        session = std::make_shared<FakeSession>();
        callback = std::make_shared<RecordingCallback>();
        enter(State::Owner);
        room->setIsPrivate(c.isPrivate);
        if (c.alreadyMember) {
            room->addUser(carl());
        }
        // Cleared once more after enter(), so that changing the privacy and adding carl do not
        // count as effects of the request.
        callback->calls.clear();
        topic().calls.clear();
        const auto text = room->handleEvent(event("AUTHORIZE", carl(), *copyWith(carl())));
        if (c.asks) {
            EXPECT_EQ(text, std::optional<QString>("ask_msg"));
            EXPECT_EQ(callback->calls.calls(), QStringList{"ask " + carl()});
            EXPECT_EQ(topic().calls.calls(), QStringList());
        } else {
            EXPECT_EQ(text, std::nullopt);
            EXPECT_EQ(callback->calls.calls(), QStringList());
            EXPECT_EQ(topic().calls.calls(), QStringList{"publish CONNECT " + carl()});
            EXPECT_EQ(FakeRepository::names(repository().entry("topic-1")->params()), (QStringList{me(), carl()}));
        }
        room->leaveRoom();
    }
}

// No answer from the repository says nothing about the entry, so the room must stay alive. Compare
// the next test, where the repository does answer and the entry is missing.
TEST_F(OwnersRule, AnUnreachableRepositoryKeepsTheRoomAndDropsTheRequest) {
    enter(State::Owner);
    repository().unreachable = true;
    tavmesh::platform::LogCapture log;
    EXPECT_EQ(room->handleEvent(event("AUTHORIZE", carl(), *copyWith(carl()))), std::nullopt);
    EXPECT_FALSE(room->isTornDown());
    EXPECT_TRUE(room->isAlive());
    EXPECT_EQ(topic().calls.calls(), QStringList());
    EXPECT_TRUE(log.contains("[ERROR] - The repository did not answer: the room is kept and the admission request "
                             "dropped"));
}

TEST_F(OwnersRule, AnEntryThatIsGoneClosesTheRoom) {
    enter(State::Owner);
    repository().clearEntries();
    EXPECT_EQ(room->handleEvent(event("AUTHORIZE", carl(), *copyWith(carl()))), std::nullopt);
    EXPECT_TRUE(room->isTornDown());
    // "CLOSE" has to come before the topic is unregistered, as it is published on that same topic.
    EXPECT_EQ(topic().calls.calls(), (QStringList{"publish CLOSE " + me(), "unregister"}));
}

// Events a member of the shared login could forge, and copies that must not be merged.
TEST_F(Events, EventsThatDoNotComeFromTheRoomsOwnerChangeNothing) {
    struct Forged {
        const char* what;
        const char* action;
        QString concerned;
        QString copyOwner;
    };
    // In the first row the copy names the right owner and the concerned address is wrong; in the
    // other two the address is plausible and the copy's owner is wrong. Each check is therefore
    // tried without the other.
    const Forged cases[] = {{"a close for another than the owner", "CLOSE", carl(), bob()},
                            {"a rejection in a copy of another owner", "REJECT", me(), carl()},
                            {"an admission of another in a copy of another owner", "CONNECT", carl(), carl()}};
    for (const Forged& c : cases) {
        SCOPED_TRACE(c.what);
        session = std::make_shared<FakeSession>();
        callback = std::make_shared<RecordingCallback>();
        enter(State::Member);
        // The copy lists carl alone, so merging it by mistake would drop bob and this member and
        // show in the comparison below.
        const QStringList before = FakeRepository::names(room->members());
        EXPECT_EQ(room->handleEvent(event(c.action, c.concerned, *ownersCopy({carl()}, 1, c.copyOwner))),
                  std::nullopt);
        EXPECT_EQ(callback->calls.calls(), QStringList());
        EXPECT_EQ(voice->calls.calls(), QStringList());
        EXPECT_FALSE(room->isTornDown());
        EXPECT_EQ(FakeRepository::names(room->members()), before);
        room->leaveRoom();
    }
}

// With the room at version v, a copy at v-1 is refused for its version, and one at v+1 for its
// uid. A copy at v with the right uid merges and removes carl.
TEST_F(Events, OnlyTheRoomsOwnEntryAtItsVersionOrLaterIsMerged) {
    enter(State::Member);
    const QString dave = address(QStringLiteral("dave"));
    const qint32 version = room->version();
    auto stale = ownersCopy({bob(), dave}, -1);
    auto otherUid = ownersCopy({bob(), dave}, 1);
    otherUid->setUid(QStringLiteral("other"));
    for (const auto& copy : {stale, otherUid}) {
        room->handleEvent(event("REJECT", carl(), *copy));
        EXPECT_EQ(FakeRepository::names(room->members()), (QStringList{bob(), me(), carl()}));
        EXPECT_EQ(room->version(), version);
    }
    room->handleEvent(event("REJECT", carl(), *ownersCopy({bob(), me()}, 0)));
    EXPECT_EQ(FakeRepository::names(room->members()), (QStringList{bob(), me()})) << "the same version merges";
}

// The older copy lists the owner alone. Had it been merged, carl, added just before, would be
// lost.
TEST_F(Events, AStaleCopyOfItsOwnIsNotWrittenBackByTheOwner) {
    enter(State::Owner);
    room->addUser(carl());
    const auto old = ownersCopy({me()}, -1);
    room->handleEvent(event("CONNECT", me(), *old));
    EXPECT_EQ(FakeRepository::names(room->members()), (QStringList{me(), carl()}));
}

// "CLOSE" concerning bob, with a readable copy, would tear this room down, so the room surviving
// shows that the unreadable data stopped the event.
TEST_F(Events, AnEventWithoutARoomDescriptionIsIgnored) {
    enter(State::Member);
    for (const QByteArray& data : {QByteArray("not xml <"), QByteArray()}) {
        EXPECT_EQ(room->handleEvent(tavmesh::TavTopicEvent::create("CLOSE", bob(), data)), std::nullopt);
    }
    EXPECT_FALSE(room->isTornDown());
    EXPECT_EQ(callback->calls.calls(), QStringList());
}

// The same "CONNECT" admits a joiner who is still waiting; after leaveRoom() it must have no
// effect.
TEST_F(Events, ATornDownRoomHandlesNothing) {
    enter(State::Waiting);
    room->leaveRoom();
    callback->calls.clear();
    EXPECT_EQ(room->handleEvent(event("CONNECT", me(), *ownersCopy({bob(), me()}))), std::nullopt);
    EXPECT_FALSE(room->isAuthorized());
    EXPECT_EQ(callback->calls.calls(), QStringList());
}

// Two deliveries at once: the second waits for the first, so each downloads, merges and writes
// on its own and both newcomers end up in the entry.
TEST_F(Events, TwoDeliveriesAtOnceAreHandledOneAfterTheOther) {
    enter(State::Owner);
    // An open room admits both newcomers without asking, so each delivery goes all the way to
    // writing the entry.
    room->setIsPrivate(false);
    // Slow repository calls make the two deliveries overlap in time; with instant ones they could
    // finish one after the other by chance.
    repository().callTime = std::chrono::milliseconds(20);
    const QString dave = address(QStringLiteral("dave"));
    QThread* first = QThread::create([&] { room->handleEvent(event("AUTHORIZE", carl(), *copyWith(carl()))); });
    QThread* second = QThread::create([&] { room->handleEvent(event("AUTHORIZE", dave, *copyWith(dave))); });
    first->start();
    second->start();
    // Both threads must have ended before they are deleted, as destroying a running QThread is a
    // fatal error, and before the entry is read.
    first->wait();
    second->wait();
    delete first;
    delete second;
    EXPECT_EQ(repository().mostBusy.load(), 1);
    QStringList members = FakeRepository::names(repository().entry("topic-1")->params());
    // Either thread may get in first, so the order of carl and dave is not fixed and both lists
    // are sorted.
    members.sort();
    QStringList expected{me(), carl(), dave};
    expected.sort();
    EXPECT_EQ(members, expected);
}

} // namespace
} // namespace sondrel::test
