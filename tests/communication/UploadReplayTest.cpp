#include "communication/UploadReplay.h"

#include <gtest/gtest.h>

namespace tavmesh::test {
namespace {

using namespace std::chrono_literals;
using Clock = UploadReplay::Clock;

// What an upload carried in its first moments comes back when the upload is refused within them,
// in order, once; past the window or the bound nothing does, so nothing is sent twice or in part.
TEST(UploadReplayTest, ARefusedUploadsFirstPiecesComeBackOnce) {
    const Clock::time_point t0{};
    UploadReplay replay(1000ms, 10);
    replay.opened(t0);
    replay.sent("abc", t0 + 10ms);
    replay.sent("def", t0 + 20ms);
    EXPECT_EQ(replay.takeRefused(t0 + 30ms), (QList<QByteArray>{"abc", "def"}));
    EXPECT_TRUE(replay.takeRefused(t0 + 40ms).isEmpty()) << "given back once";

    const struct {
        const char* what;
        Clock::duration sentAt;
        qsizetype bytes;
        Clock::duration refusedAt;
    } none[] = {
        {"refused after the window: it ran", 10ms, 3, 1500ms},
        {"more than the bound: not all of it kept", 10ms, 10, 30ms},
    };
    for (const auto& c : none) {
        SCOPED_TRACE(c.what);
        replay.opened(t0);
        replay.sent("x", t0);
        replay.sent(QByteArray(c.bytes, 'p'), t0 + c.sentAt);
        EXPECT_TRUE(replay.takeRefused(t0 + c.refusedAt).isEmpty());
    }
}

} // namespace
} // namespace tavmesh::test
