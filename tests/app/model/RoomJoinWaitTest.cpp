// A joiner whose request is not answered: it asks again each retry period, and at the end of its
// wait it is told that the owner does not answer and leaves.
#include "tests/app/model/JoinWaitFixture.h"
#include "tests/support/EventLoopWait.h"

#include <QThread>

namespace sondrel::test {
namespace {

using namespace std::chrono_literals;

TEST_F(JoinWait, AnUnansweredJoinerAsksAgainAndAtTheEndOfItsWaitIsToldAndLeaves) {
    const auto start = std::chrono::steady_clock::now();
    waitForBob();
    ASSERT_TRUE(tavmesh::test::waitUntil([&] { return !waiting_->calls.calls("no answer").isEmpty(); }, 10s));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, kWait);
    EXPECT_LT(waited, kWait + 2s);
    // The first request, then one each period until the wait ends.
    EXPECT_GE(requests().size(), 3);
    EXPECT_LE(requests().size(), 1 + kWait / kRetry);
    EXPECT_TRUE(room->isTornDown());
    EXPECT_FALSE(session->current());
    EXPECT_EQ(topic().calls.calls("publish DISCONNECT " + me()).size(), 1) << "an owner still asking drops it";
    EXPECT_EQ(topic().calls.calls().last(), "unsubscribe");
    EXPECT_EQ(voice->calls.calls().last(), "stop");
    const int sent = int(requests().size());
    QThread::msleep(3 * kRetry.count());
    EXPECT_EQ(requests().size(), sent) << "nothing more once gone";
    EXPECT_EQ(waiting_->calls.calls("no answer").size(), 1);
}

// Bob's entry goes as his first request comes: his program was killed before it could answer.
TEST_F(JoinWait, AJoinerWhoseOwnersEntryWentIsToldSoAtItsNextRequestNotAtTheEndOfItsWait) {
    topic().whilePublishing = [this](const QString& name) {
        if (name == QLatin1String("AUTHORIZE")) {
            repository().clearEntries();
        }
    };
    waitForBob();
    ASSERT_TRUE(tavmesh::test::waitUntil([&] { return room->isTornDown(); }, 10s));
    EXPECT_EQ(waiting_->calls.calls("owner gone").size(), 1);
    EXPECT_EQ(requests().size(), 1) << "the look for bob's entry comes before the request again";
    EXPECT_EQ(topic().calls.calls("publish DISCONNECT " + me()).size(), 1);
    QThread::msleep((kWait + kRetry).count());
    EXPECT_EQ(waiting_->calls.calls("no answer"), QStringList());
}

TEST_F(JoinWait, TheOwnersAnswerEndsTheWait) {
    waitForBob();
    room->handleEvent(event("CONNECT", me(), *ownersCopy({bob(), carl(), me()})));
    ASSERT_TRUE(room->isAuthorized());
    const int sent = int(requests().size());
    QThread::msleep((kWait + 3 * kRetry).count());
    EXPECT_EQ(requests().size(), sent);
    EXPECT_EQ(waiting_->calls.calls("no answer"), QStringList());
    EXPECT_FALSE(room->isTornDown());
}

TEST_F(JoinWait, AJoinerWhoseReceiverNeverCameUpAsksNothingButIsStillToldInTime) {
    putOthersRoom({carl()});
    ASSERT_TRUE(open());
    ASSERT_TRUE(tavmesh::test::waitUntil([&] { return !waiting_->calls.calls("no answer").isEmpty(); }, 10s));
    EXPECT_EQ(requests(), QStringList());
    EXPECT_TRUE(room->isTornDown());
}

TEST_F(JoinWait, TheRoomsOwnerWaitsForNobody) {
    ASSERT_TRUE(open());
    room->connectSelf();
    QThread::msleep((kWait + kRetry).count());
    EXPECT_EQ(waiting_->calls.calls("no answer"), QStringList());
    EXPECT_EQ(topic().calls.calls("publish AUTHORIZE"), QStringList());
}

} // namespace
} // namespace sondrel::test
