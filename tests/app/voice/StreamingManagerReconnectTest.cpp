// The voice manager when its receiver loses the server and gets it back: the receiver's start is
// tried again soon, the send stream is taken for lost and made anew on the return, before the
// member is announced again, and the room hears the voice's reach.
#include "tests/app/voice/VoiceFakes.h"

#include "core/TAVURL.h"
#include "tests/support/EventLoopWait.h"

#include <gtest/gtest.h>

namespace sondrel::voicetest {
namespace {

using tavmesh::test::waitUntil;

// A voice manager with a sender (one other member) whose receiver was up.
struct Reconnecting : VoiceHarness {
    Reconnecting() {
        manager->launchTheReceiver();
        manager->addReceiver(tavmesh::TAVURL::create(memberOf("ben")));
        manager->newStatus(0, nullptr);
    }
};

TEST(StreamingManagerReconnectTest, ALostReceiverIsRetriedSoonAndItsReturnRenewsTheSendStreamBeforeTheAnnouncement) {
    Reconnecting h;
    ASSERT_EQ(h.room->announcements.load(), 1);
    EXPECT_EQ(h.sender->renewed.load(), 0) << "nothing to renew at the first start";
    EXPECT_TRUE(h.room->reachReports().isEmpty());

    const auto failed = std::chrono::steady_clock::now();
    h.manager->newStatus(-8, nullptr);
    EXPECT_EQ(h.sender->lost.load(), 1);
    EXPECT_EQ(h.room->reachReports(), QList<bool>{false});
    EXPECT_EQ(h.actions->size(), 2) << "its start queued again";
    // The queued start is run again sooner than the adaptation manager's 5 s, at growing waits.
    ASSERT_TRUE(waitUntil([&] { return h.retryTimes().size() >= 2; }, 3s));
    const auto times = h.retryTimes();
    EXPECT_GT(times[1] - times[0], times[0] - failed);

    // Back: the stream is made anew, then the member announced.
    int renewedAtAnnouncement = -1;
    h.room->onConnect = [&] { renewedAtAnnouncement = h.sender->renewed.load(); };
    h.manager->newStatus(0, nullptr);
    EXPECT_EQ(renewedAtAnnouncement, 1);
    h.room->onConnect = nullptr;
    EXPECT_EQ(h.room->reachReports(), (QList<bool>{false, true}));
    const int retries = int(h.retryTimes().size());
    // The next would have come 0.8 s after the second.
    waitUntil([] { return false; }, 1s);
    EXPECT_EQ(h.retryTimes().size(), retries) << "no retries once it is back";

    // A later start of a receiver that did not fail renews nothing.
    h.manager->newStatus(0, nullptr);
    EXPECT_EQ(h.sender->renewed.load(), 1);
    EXPECT_EQ(h.room->reachReports().size(), 2);
}

TEST(StreamingManagerReconnectTest, AStoppedManagerRetriesNothing) {
    Reconnecting h;
    h.manager->newStatus(-8, nullptr);
    h.manager->stop();
    waitUntil([] { return false; }, 700ms);
    EXPECT_TRUE(h.retryTimes().isEmpty());
}

} // namespace
} // namespace sondrel::voicetest
