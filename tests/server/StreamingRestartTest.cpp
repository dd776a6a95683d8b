// Voice through a streaming proxy that is stopped mid-talk and started again on the same port with
// the same data folder: both the talk and the listening come back by themselves, without the client
// hammering the server while it is away or refusing it.
#include "tests/server/StreamingRestartFixture.h"

#include <gtest/gtest.h>

namespace tavmesh::test {
namespace {

class StreamingRestartTalkTest : public StreamingRestartTest {
protected:
    void SetUp() override {
        StreamingRestartTest::SetUp();
        listen(kAnnReceiver, ann);
        listen(kBobReceiver, bob);
        ASSERT_TRUE(waitUntil([&] { return streaming->service().relay().openDownloads() == 2; }));
        talker(kAnnSender, kBobReceiver);
        talker(kBobSender, kAnnReceiver);
        ASSERT_TRUE(talkUntil([&] { return ann->count() >= 5 && bob->count() >= 5; }, 5s));
    }
    std::shared_ptr<Listener> ann = std::make_shared<Listener>();
    std::shared_ptr<Listener> bob = std::make_shared<Listener>();
};

TEST_F(StreamingRestartTalkTest, TalkIsHeardAgainInBothDirectionsSoonAfterTheServerReturns) {
    restartServer(1500ms);
    requests.startSender = 0;
    requests.uploads = 0;
    const auto back = Clock::now();
    const int annBefore = ann->count();
    const int bobBefore = bob->count();
    ASSERT_TRUE(talkUntil([&] { return ann->count() > annBefore + 5 && bob->count() > bobBefore + 5; }, 10s))
        << "ann heard " << ann->count() - annBefore << ", bob " << bob->count() - bobBefore << "; "
        << requests.startSender << " stream starts, " << requests.uploads << " uploads, " << requests.startReceiver
        << " receiver starts";
    const auto recovered = Clock::now() - back;
    EXPECT_LT(recovered, 10s);
    RecordProperty("recoveredMs", int(std::chrono::duration_cast<std::chrono::milliseconds>(recovered).count()));
    RecordProperty("streamStarts", requests.startSender.load());
    RecordProperty("uploads", requests.uploads.load());

    // Each talker opened its stream again once or a few times, not once a packet.
    const int seconds = int(std::chrono::duration_cast<std::chrono::seconds>(recovered).count()) + 1;
    EXPECT_LE(requests.startSender.load(), 2 * 4) << "over " << seconds << " s";
    EXPECT_LE(requests.uploads.load(), 2 * 6) << "over " << seconds << " s";
}

// A server that lost its data folder knows none of the old session ids: both sides log in anew.
TEST_F(StreamingRestartTalkTest, SessionIdsTheNewServerRefusesAreReplacedByNewLogins) {
    const QTemporaryDir other;
    ASSERT_TRUE(other.isValid());
    restartServer(300ms, other.filePath(QStringLiteral("data")));
    const int annBefore = ann->count();
    const int bobBefore = bob->count();
    EXPECT_TRUE(talkUntil([&] { return ann->count() > annBefore + 5 && bob->count() > bobBefore + 5; }, 10s))
        << "ann heard " << ann->count() - annBefore << ", bob " << bob->count() - bobBefore << "; "
        << requests.startSender << " stream starts, " << requests.startReceiver << " receiver starts";
    EXPECT_LE(requests.startSender.load(), 2 * 4);
}

} // namespace
} // namespace tavmesh::test
