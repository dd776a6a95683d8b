// Whether a room reaches the server: its voice streams and its broker's notifier each say so, and
// the room's callback hears each change of the whole.
#include "app/model/GlobalClass.h"
#include "app/model/ServerReachability.h"
#include "broker/BrokerNotifier.h"
#include "tests/app/model/RoomFixture.h"

namespace sondrel::test {
namespace {

using Path = ServerReachability::Path;
using tavmesh::BrokerNotifier;

struct ReachCallback : RecordingCallback {
    void serverReachable(bool reachable) override { calls.add(QStringLiteral("reachable %1").arg(int(reachable))); }
};

TEST(ServerReachabilityTest, TheRoomIsLostWhenOneWayIsAndBackWhenAllAre) {
    const auto callback = std::make_shared<ReachCallback>();
    ServerReachability reach(callback);
    EXPECT_TRUE(reach.reachable());
    const struct {
        Path path;
        bool reachable;
        const char* told; // nullptr: nothing
    } steps[] = {
        {Path::Voice, true, nullptr},         // as it was
        {Path::Voice, false, "reachable 0"},  // the voice lost it
        {Path::Broker, false, nullptr},       // lost already
        {Path::Voice, true, nullptr},         // the broker still has not got it
        {Path::Voice, false, nullptr},
        {Path::Broker, true, nullptr},
        {Path::Voice, true, "reachable 1"},   // every way back
        {Path::Broker, false, "reachable 0"},
        {Path::Broker, true, "reachable 1"},
    };
    QStringList expected;
    for (const auto& step : steps) {
        reach.set(step.path, step.reachable);
        if (step.told) {
            expected << QLatin1String(step.told);
        }
        EXPECT_EQ(callback->calls.calls(), expected);
    }
    reach.forget();
    reach.set(Path::Voice, false);
    EXPECT_EQ(callback->calls.calls(), expected) << "nothing after the room went";
}

class RoomReachTest : public RoomFixture {
protected:
    void TearDown() override {
        GlobalClass::sharedGlobalClass()->setCurrentRoom(nullptr);
        GlobalClass::forgetSharedGlobalClass();
        RoomFixture::TearDown();
    }
};

// The notifier's statuses as it goes through a lost server, through the session to its room.
TEST_F(RoomReachTest, TheBrokersLossAfterItRanAndItsReturnReachTheCurrentRoom) {
    const auto told = std::make_shared<ReachCallback>();
    room = Room::open(QStringLiteral("lobby"), told, session, fakeVoices());
    ASSERT_TRUE(room);
    const auto global = GlobalClass::sharedGlobalClass();
    global->setCurrentRoom(room);
    const auto reports = [&] { return told->calls.calls("reachable"); };

    // Starting up is no loss.
    global->broker(QStringLiteral("Sondrel"), BrokerNotifier::kStatusConnecting);
    global->broker(QStringLiteral("Sondrel"), BrokerNotifier::kStatusRunning);
    EXPECT_TRUE(reports().isEmpty());
    // Its receiver failed: paused, then a start-up queued again; then up.
    global->broker(QStringLiteral("Sondrel"), BrokerNotifier::kStatusPaused);
    global->broker(QStringLiteral("Sondrel"), BrokerNotifier::kStatusConnecting);
    EXPECT_EQ(reports(), QStringList{"reachable 0"});
    global->broker(QStringLiteral("Sondrel"), BrokerNotifier::kStatusRunning);
    EXPECT_EQ(reports(), (QStringList{"reachable 0", "reachable 1"}));

    // The voice, told by its manager, counts as much.
    room->voiceReachable(false);
    global->broker(QStringLiteral("Sondrel"), BrokerNotifier::kStatusPaused);
    global->broker(QStringLiteral("Sondrel"), BrokerNotifier::kStatusRunning);
    room->voiceReachable(true);
    EXPECT_EQ(reports(), (QStringList{"reachable 0", "reachable 1", "reachable 0", "reachable 1"}));

    // A notifier stopped on purpose is no loss.
    global->broker(QStringLiteral("Sondrel"), BrokerNotifier::kStatusStopped);
    EXPECT_EQ(reports().size(), 4);
}

} // namespace
} // namespace sondrel::test
