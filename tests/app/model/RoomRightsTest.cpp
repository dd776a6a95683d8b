// Who may send which room event, with a login per person: the owner's decisions only from the
// owner's login, a member's own events only from its login; squatted names; a server that forgot.
#include "tests/app/model/RoomFixture.h"

#include "platform/log/LogSink.h"
#include "tests/support/EventLoopWait.h"

namespace sondrel::test {
namespace {

enum class Where { Own, Members, Waiting };

QString login(const QString& user) {
    return user + QStringLiteral("@example.org");
}

class Rights : public RoomFixture {
protected:
    void SetUp() override {
        RoomFixture::SetUp();
        session->login_ = login(QStringLiteral("anna"));
    }
    // This member's own private room with carl in it, or bob's room with carl, this member
    // admitted or waiting.
    void enter(Where where) {
        if (where == Where::Own) {
            topic().setOwner(login(QStringLiteral("anna")));
            ASSERT_TRUE(open());
            room->addUser(carl());
        } else {
            putOthersRoom(where == Where::Members ? QStringList{me(), carl()} : QStringList{carl()});
            topic().setOwner(login(QStringLiteral("bob")));
            ASSERT_TRUE(open());
            room->setIsAuthorized(where == Where::Members);
        }
        callback->calls.clear();
        voice->calls.clear();
        repository().calls.clear();
    }
    std::shared_ptr<tavmesh::TavTopicEvent> from(const QString& user, const char* action, const QString& concerned) {
        QStringList members = FakeRepository::names(room->members());
        if (!members.contains(concerned)) {
            members << concerned;
        }
        return event(QString::fromLatin1(action), concerned, *ownersCopy(members), login(user));
    }
    static QString dave() { return address(QStringLiteral("dave")); }
    static QString user(const QString& address) { return MemberAddress::userName(address); }
};

struct RightsCase {
    const char* name;
    Where where;
    const char* action;
    const char* concerned; // "me", "owner" or a user name
    const char* publisher;
    bool acted;
};

class EventRights : public Rights, public ::testing::WithParamInterface<RightsCase> {};

TEST_P(EventRights, AnEventIsActedOnOnlyFromTheLoginThatMaySendIt) {
    const RightsCase& c = GetParam();
    enter(c.where);
    const QString concerned = QLatin1String(c.concerned) == QLatin1String("me")      ? me()
                              : QLatin1String(c.concerned) == QLatin1String("owner") ? room->owner()
                                                                                     : address(QLatin1String(c.concerned));
    const QStringList membersBefore = FakeRepository::names(room->members());
    const bool authorizedBefore = room->isAuthorized();
    tavmesh::platform::LogCapture log;
    const auto text = room->handleEvent(from(QLatin1String(c.publisher), c.action, concerned));
    if (c.acted) {
        EXPECT_FALSE(callback->calls.calls().isEmpty());
        return;
    }
    EXPECT_EQ(text, std::nullopt);
    EXPECT_EQ(callback->calls.calls(), QStringList()) << "a refused event never reaches the screen";
    EXPECT_FALSE(room->isTornDown());
    EXPECT_EQ(room->isAuthorized(), authorizedBefore);
    EXPECT_EQ(FakeRepository::names(room->members()), membersBefore);
    EXPECT_EQ(voice->calls.calls(), QStringList());
    EXPECT_EQ(repository().calls.calls(), QStringList());
    EXPECT_EQ(log.lines().filter(QStringLiteral("are refused")).size(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EventRights,
    ::testing::Values(
        RightsCase{"forged_admission", Where::Waiting, "CONNECT", "me", "carol", false},
        RightsCase{"owners_admission", Where::Waiting, "CONNECT", "me", "bob", true},
        RightsCase{"admission_by_a_member", Where::Waiting, "CONNECT", "me", "carl", false},
        RightsCase{"forged_rejection_while_waiting", Where::Waiting, "REJECT", "me", "carol", false},
        RightsCase{"forged_rejection", Where::Members, "REJECT", "me", "carol", false},
        RightsCase{"owners_rejection", Where::Members, "REJECT", "me", "bob", true},
        RightsCase{"forged_removal_of_another", Where::Members, "REJECT", "carl", "carl", false},
        RightsCase{"forged_close", Where::Members, "CLOSE", "owner", "carol", false},
        RightsCase{"owners_close", Where::Members, "CLOSE", "owner", "bob", true},
        RightsCase{"a_stranger_announcing_itself", Where::Members, "CONNECT", "dave", "dave", false},
        RightsCase{"a_member_announcing_itself", Where::Members, "CONNECT", "carl", "carl", true},
        RightsCase{"forged_leave", Where::Members, "DISCONNECT", "carl", "carol", false},
        RightsCase{"a_members_leave", Where::Members, "DISCONNECT", "carl", "carl", true},
        RightsCase{"forged_request", Where::Own, "AUTHORIZE", "dave", "carol", false},
        RightsCase{"a_newcomers_request", Where::Own, "AUTHORIZE", "dave", "dave", true},
        RightsCase{"forged_leave_at_the_owner", Where::Own, "DISCONNECT", "carl", "carol", false},
        RightsCase{"forged_rejection_at_the_owner", Where::Own, "REJECT", "carl", "carol", false},
        RightsCase{"forged_admission_at_the_owner", Where::Own, "CONNECT", "dave", "carol", false}),
    [](const ::testing::TestParamInfo<RightsCase>& info) { return std::string(info.param.name); });

TEST_F(Rights, TheOwnerTakesALeaverOffTheEntryOnlyOnItsOwnWordAndARefusalIsLoggedOncePerPublisher) {
    enter(Where::Own);
    tavmesh::platform::LogCapture log;
    for (int i = 0; i < 10; ++i) {
        room->handleEvent(from(QStringLiteral("carol"), "DISCONNECT", carl()));
        room->handleEvent(from(QStringLiteral("carol"), "REJECT", carl()));
    }
    EXPECT_EQ(log.lines().filter(QStringLiteral("are refused")).size(), 1);
    EXPECT_EQ(FakeRepository::names(repository().entry(room->uid())->params()), (QStringList{me(), carl()}));
    room->handleEvent(from(user(carl()), "DISCONNECT", carl()));
    EXPECT_EQ(FakeRepository::names(repository().entry(room->uid())->params()), QStringList{me()});
    EXPECT_EQ(FakeRepository::names(room->members()), QStringList{me()});
}

TEST_F(Rights, RequestsAndLeavesAreBoundedPerLogin) {
    enter(Where::Own);
    tavmesh::platform::LogCapture log;
    for (int i = 0; i < 200; ++i) {
        room->handleEvent(from(user(dave()), "AUTHORIZE", dave()));
    }
    EXPECT_EQ(callback->calls.calls("ask ").size(), 1) << "the question stays open";
    EXPECT_EQ(repository().calls.calls("discover").size(), RoomEventLimiter::kBurst) << "the rest cost nothing";
    EXPECT_EQ(log.lines().filter(QStringLiteral("Too many \"AUTHORIZE\"")).size(), 1);
    const QString erik = address(QStringLiteral("erik"));
    room->handleEvent(from(user(erik), "AUTHORIZE", erik));
    EXPECT_TRUE(callback->calls.calls().contains("ask " + erik)) << "another login has its own share";
    for (int i = 0; i < 200; ++i) {
        room->handleEvent(from(user(dave()), "DISCONNECT", dave()));
    }
    EXPECT_EQ(callback->calls.calls("left").size(), RoomEventLimiter::kBurst);
}

// The room's name taken by another user: its topic is not the registrant's. Without any entry
// under the name, no room stands there: it went (its owner's topic left behind), or never was.
struct SquatCase {
    const char* name;
    bool othersEntry;      // bob registered the room
    const char* ownLogin;  // this member's login
    const char* topicOwner;
    bool unregistersTopic; // this member made the topic itself and gives it up
    Room::OpenFailure failure;
};

class Squatting : public Rights, public ::testing::WithParamInterface<SquatCase> {};

TEST_P(Squatting, ATopicThatIsNotTheRegistrantsIsNeitherRunNorJoined) {
    const SquatCase& c = GetParam();
    session->login_ = QString::fromLatin1(c.ownLogin);
    if (c.othersEntry) {
        putOthersRoom({carl()});
    }
    topic().setOwner(QString::fromLatin1(c.topicOwner));
    Room::OpenFailure failure = Room::OpenFailure::None;
    open(QStringLiteral("lobby"), &failure);
    EXPECT_FALSE(room);
    EXPECT_EQ(failure, c.failure);
    EXPECT_FALSE(session->current());
    EXPECT_EQ(repository().calls.calls("update"), QStringList()) << "nothing written under the taken name";
    EXPECT_EQ(topic().calls.calls("publish"), QStringList());
    EXPECT_EQ(topic().calls.calls("unregister").size(), c.unregistersTopic ? 1 : 0);
    EXPECT_EQ(voice->calls.calls().last(), "stop");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Squatting,
    ::testing::Values(SquatCase{"topic_before_a_new_room", false, "anna@example.org", "carol@example.org",
                                false, Room::OpenFailure::NoRoom},
                      SquatCase{"former_owners_topic_after_its_entry_went", false, "anna@example.org",
                                "bob@example.org", false, Room::OpenFailure::NoRoom},
                      SquatCase{"topic_before_the_owner", true, "anna@example.org", "carol@example.org",
                                false, Room::OpenFailure::NameTaken},
                      SquatCase{"joiner_made_the_topic", true, "anna@example.org", "anna@example.org", true,
                                Room::OpenFailure::NameTaken},
                      SquatCase{"shared_login_topic_of_another", false, kSharedLogin, "carol@example.org",
                                false, Room::OpenFailure::NoRoom},
                      SquatCase{"shared_login_entry_of_another", true, kSharedLogin, "carol@example.org",
                                false, Room::OpenFailure::NameTaken}),
    [](const ::testing::TestParamInfo<SquatCase>& info) { return std::string(info.param.name); });

class Recovery : public Rights {
protected:
    void SetUp() override {
        Rights::SetUp();
        previous_ = Room::setKeepAlivePeriod(std::chrono::milliseconds(30));
    }
    void TearDown() override {
        Rights::TearDown();
        Room::setKeepAlivePeriod(previous_);
    }

private:
    std::chrono::milliseconds previous_{};
};

TEST_F(Recovery, TheOwnerPutsBackTheEntryTheTopicAndItsSubscriptionThatTheServerLost) {
    enter(Where::Own);
    topic().calls.clear();
    repository().clearEntries();
    topic().lose(login(QStringLiteral("anna")));
    ASSERT_TRUE(tavmesh::test::waitUntil(
        [this] { return repository().entry(room->uid()) && !topic().calls.calls("subscribe").isEmpty(); },
        std::chrono::seconds(10)));
    EXPECT_EQ(FakeRepository::names(repository().entry(room->uid())->params()), (QStringList{me(), carl()}));
    EXPECT_EQ(room->roomTopicID(), "topic-2");
    QThread::msleep(150);
    EXPECT_EQ(topic().calls.calls("subscribe").size(), 1) << "once, for the topic made anew";
}

TEST_F(Recovery, AMemberSubscribesToTheOwnersNewTopicButNotToAnotherUsers) {
    enter(Where::Members);
    topic().calls.clear();
    topic().lose(login(QStringLiteral("carol")));
    ASSERT_TRUE(tavmesh::test::waitUntil([this] { return topic().calls.calls("register").size() >= 3; },
                                         std::chrono::seconds(10)));
    EXPECT_EQ(topic().calls.calls("subscribe"), QStringList()) << "carol's topic is not the room's";
    topic().lose(login(QStringLiteral("bob")));
    ASSERT_TRUE(tavmesh::test::waitUntil([this] { return !topic().calls.calls("subscribe").isEmpty(); },
                                         std::chrono::seconds(10)));
    EXPECT_EQ(repository().calls.calls("register"), QStringList()) << "a member writes no entry";
    EXPECT_FALSE(room->isAlive());
}

} // namespace
} // namespace sondrel::test
