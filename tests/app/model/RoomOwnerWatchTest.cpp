// A member's watch over the room's owner: once the repository answers without the owner's entry
// (its lease ran out, its program killed), the member is told and out of the room, as at a close;
// a repository that could not be asked tells nothing.
#include "tests/app/model/RoomFixture.h"
#include "tests/support/EventLoopWait.h"

#include <QThread>

namespace sondrel::test {
namespace {

using namespace std::chrono_literals;

enum class Repository {
    Kept,
    EntryGone,
    // Another address's room under the uid: the topic's, which a member of the same login made
    // after the owner's entry went.
    OthersEntryUnderTheUid,
    Unreachable,
};

struct WatchCase {
    const char* name;
    bool owner; // this member's own room, or bob's
    Repository repository;
    bool told;
};

// The ticks come every 30 ms here.
class OwnerWatch : public RoomFixture, public ::testing::WithParamInterface<WatchCase> {
protected:
    void SetUp() override {
        RoomFixture::SetUp();
        previous_ = Room::setKeepAlivePeriod(30ms);
    }
    void TearDown() override {
        RoomFixture::TearDown();
        Room::setKeepAlivePeriod(previous_);
    }
    int lookups() const { return int(session->repository_->calls.calls("discover").size()); }
    bool waitForLookups(int count) {
        return tavmesh::test::waitUntil([&] { return lookups() >= count; }, 10s);
    }

private:
    std::chrono::milliseconds previous_{};
};

TEST_P(OwnerWatch, AMemberLeavesOnlyWhenTheRepositoryAnswersWithoutTheOwnersEntry) {
    const WatchCase& c = GetParam();
    if (!c.owner) {
        putOthersRoom({me(), carl()});
    }
    ASSERT_TRUE(open());
    room->setIsAuthorized(true);
    callback->calls.clear();
    topic().calls.clear();
    repository().calls.clear();
    switch (c.repository) {
    case Repository::Kept:
        break;
    case Repository::EntryGone:
        repository().clearEntries();
        break;
    case Repository::OthersEntryUnderTheUid:
        repository().put(room->uid(), QStringLiteral("lobby"), carl(), {carl()});
        break;
    case Repository::Unreachable:
        repository().unreachable = true;
        break;
    }

    if (c.told) {
        ASSERT_TRUE(tavmesh::test::waitUntil([&] { return room->isTornDown(); }, 10s));
        EXPECT_EQ(callback->calls.calls(), QStringList{"owner gone"});
        EXPECT_FALSE(session->current());
        EXPECT_EQ(topic().calls.calls("publish"), QStringList{"publish DISCONNECT " + me()})
            << "for an owner that was only away";
        EXPECT_EQ(topic().calls.calls().last(), "unsubscribe");
        EXPECT_EQ(voice->calls.calls().last(), "stop");
        EXPECT_EQ(repository().calls.calls("unregister"), QStringList()) << "the entry is not the member's";
        const int after = lookups();
        QThread::msleep(150);
        EXPECT_EQ(lookups(), after) << "nothing more once gone";
        return;
    }
    ASSERT_TRUE(waitForLookups(c.owner ? 0 : 5));
    if (c.repository == Repository::Unreachable) {
        repository().unreachable = false;
        ASSERT_TRUE(waitForLookups(lookups() + 3));
    }
    if (c.owner) {
        // The owner looks for nothing: it writes its entry back whole.
        ASSERT_TRUE(
            tavmesh::test::waitUntil([&] { return repository().entry(room->uid()) != nullptr; }, 10s));
        EXPECT_EQ(lookups(), 0);
    }
    EXPECT_FALSE(room->isTornDown());
    EXPECT_EQ(callback->calls.calls("owner gone"), QStringList());
    EXPECT_EQ(session->current(), room);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OwnerWatch,
    ::testing::Values(WatchCase{"entry_kept", false, Repository::Kept, false},
                      WatchCase{"entry_gone", false, Repository::EntryGone, true},
                      WatchCase{"another_address_under_the_uid", false, Repository::OthersEntryUnderTheUid,
                                true},
                      WatchCase{"repository_unreachable", false, Repository::Unreachable, false},
                      WatchCase{"owner_whose_entry_went", true, Repository::EntryGone, false}),
    [](const ::testing::TestParamInfo<WatchCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace sondrel::test
