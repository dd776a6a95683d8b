// Which of the entries under the room's name is the room's: the one its topic's owner registered,
// whatever the order the repository gives them in, and never one whose owner does not read as an
// address. The repository here still takes any owner from anyone, as a server might.
#include "tests/app/model/RoomFixture.h"

#include <algorithm>

namespace sondrel::test {
namespace {

// The repository's answers in the order the test sets, not in its map's.
class OrderedRepository : public FakeRepository {
public:
    std::optional<tavmesh::ResourceDescriptionList>
    discover(const std::shared_ptr<tavmesh::ResourceDescription>& request) override {
        auto found = FakeRepository::discover(request);
        if (found) {
            std::stable_sort(found->begin(), found->end(), [this](const auto& a, const auto& b) {
                return order.indexOf(a->uid()) < order.indexOf(b->uid());
            });
        }
        return found;
    }
    QStringList order;
};

QString login(const char* user) {
    return QString::fromLatin1(user) + QStringLiteral("@example.org");
}

// The address of a member with the scheme in capitals: the same person to a reader that ignored
// the spelling.
QString shouted(const QString& address) {
    return QStringLiteral("TAVURL") + address.mid(6);
}

class RoomEntry : public RoomFixture {
protected:
    void SetUp() override {
        RoomFixture::SetUp();
        session->repository_ = repository_;
        session->login_ = login("anna");
    }
    // Entries under the name, in the order given; "topic-1" is the one the room's owner made.
    void put(const QString& uid, const QString& owner, const QStringList& members) {
        repository_->put(uid, QStringLiteral("lobby"), owner, members);
        repository_->order << uid;
    }
    static QString carol() { return address(QStringLiteral("carol")); }

    std::shared_ptr<OrderedRepository> repository_ = std::make_shared<OrderedRepository>();
};

struct EntryCase {
    const char* name;
    const char* ownLogin; // null: the shared login
    const char* topicOwner;
    bool ownRoom;          // the room's own entry is this member's (else bob's)
    bool othersAfter;      // carol's entry comes after the room's own one
    bool othersShouted;    // carol's entry names the room's owner with the scheme in capitals
    bool roomsEntryThere;  // the room's own entry is still there
};

class EntryChoice : public RoomEntry, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(EntryChoice, TheRoomTakesTheEntryItsTopicsOwnerRegisteredAndNoOther) {
    const EntryCase& c = GetParam();
    session->login_ = QString::fromLatin1(c.ownLogin ? c.ownLogin : kSharedLogin);
    topic().setOwner(QString::fromLatin1(c.topicOwner));
    const QString owner = c.ownRoom ? me() : bob();
    const QStringList members{owner, carl()};
    const QString carolsOwner = c.othersShouted ? shouted(owner) : carol();
    if (!c.othersAfter) {
        put(QStringLiteral("squat"), carolsOwner, {carol()});
    }
    if (c.roomsEntryThere) {
        put(QStringLiteral("topic-1"), owner, members);
    }
    if (c.othersAfter) {
        put(QStringLiteral("squat"), carolsOwner, {carol()});
    }
    Room::OpenFailure failure = Room::OpenFailure::None;
    open(QStringLiteral("lobby"), &failure);
    if (!c.roomsEntryThere) {
        // Only an entry whose owner reads as nobody under the name: no room to join, and no name
        // to take either, its topic being another's.
        EXPECT_FALSE(room);
        EXPECT_EQ(failure, Room::OpenFailure::NoRoom);
        EXPECT_EQ(repository().calls.calls("update"), QStringList());
        return;
    }
    ASSERT_TRUE(room);
    EXPECT_EQ(room->isOwner(), c.ownRoom);
    EXPECT_EQ(room->uid(), "topic-1");
    EXPECT_EQ(room->owner(), owner);
    if (c.ownRoom) {
        EXPECT_EQ(FakeRepository::names(repository().entry("topic-1")->params()), members) << "written back as it was";
    }
    EXPECT_EQ(FakeRepository::names(room->members()), members);
    EXPECT_FALSE(voice->roomMembers().contains(carol())) << "carol's listening address is not the room's";
    EXPECT_EQ(FakeRepository::names(repository().entry("squat")->params()), QStringList{carol()});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EntryChoice,
    ::testing::Values(
        EntryCase{"joiner_another_users_entry_last", "anna@example.org", "bob@example.org", false, true, false, true},
        EntryCase{"joiner_another_users_entry_first", "anna@example.org", "bob@example.org", false, false, false, true},
        EntryCase{"joiner_owner_in_capitals_last", "anna@example.org", "bob@example.org", false, true, true, true},
        EntryCase{"joiner_only_the_owner_in_capitals", "anna@example.org", "bob@example.org", false, true, true, false},
        EntryCase{"owner_another_users_entry_last", "anna@example.org", "anna@example.org", true, true, false, true},
        EntryCase{"owner_itself_in_capitals_last", "anna@example.org", "anna@example.org", true, true, true, true},
        EntryCase{"shared_login_owner_in_capitals_last", nullptr, kSharedLogin, false, true, true, true}),
    [](const ::testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.name); });

// Entries put under the name while the room runs: the owner's answer to a request reads its own
// entry, and keeps its uid, its lease and its member list.
TEST_F(RoomEntry, TheOwnerAnsweringARequestKeepsToItsOwnEntry) {
    topic().setOwner(login("anna"));
    ASSERT_TRUE(open());
    ASSERT_TRUE(room->isOwner());
    room->setIsPrivate(false);
    const QString dave = address(QStringLiteral("dave"));
    for (const QString& carolsOwner : {carol(), shouted(me())}) {
        SCOPED_TRACE(carolsOwner.toStdString());
        repository_->order = QStringList{"topic-1"};
        put(QStringLiteral("squat"), carolsOwner, {carol()});
        room->handleEvent(event("AUTHORIZE", dave, *ownersCopy({me(), dave}), login("dave")));
        EXPECT_EQ(room->uid(), "topic-1");
        EXPECT_EQ(room->owner(), me());
        EXPECT_EQ(FakeRepository::names(repository().entry("topic-1")->params()), (QStringList{me(), dave}));
        EXPECT_FALSE(FakeRepository::names(room->members()).contains(carol()));
        EXPECT_EQ(topic().calls.calls("publish CLOSE"), QStringList());
        room->rejectUser(dave);
    }
}

TEST(MemberAddressRead, AnAddressIsReadOnlyInTheOneSpellingItIsWrittenIn) {
    const QString anna = address(QStringLiteral("anna"), QStringLiteral("dev1"));
    ASSERT_TRUE(MemberAddress::read(anna));
    EXPECT_EQ(MemberAddress::read(anna)->userid(), "anna@example.org");
    for (const QString& other : {shouted(anna), QStringLiteral("Tavurl") + anna.mid(6), QStringLiteral("anna"),
                                 QString(), anna + QStringLiteral(" ")}) {
        EXPECT_FALSE(MemberAddress::read(other)) << other.toStdString();
        EXPECT_TRUE(MemberAddress::userField(other).isNull()) << other.toStdString();
        EXPECT_TRUE(RoomAuthority(login("anna"), anna).loginOf(other).isNull()) << other.toStdString();
    }
}

} // namespace
} // namespace sondrel::test
