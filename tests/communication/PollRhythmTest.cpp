#include "communication/PollRhythm.h"

#include <gtest/gtest.h>

namespace tavmesh {
namespace {

using std::chrono::milliseconds;
using Clock = PollRhythm::Clock;

constexpr milliseconds kIdle{60000};

// The polls, each started and answered with "poll again" that long after.
PollRhythm answered(std::initializer_list<milliseconds> polls) {
    PollRhythm rhythm;
    Clock::time_point now{};
    for (const milliseconds poll : polls) {
        rhythm.pollStarted(now);
        now += poll;
        rhythm.pollAnswered(now);
    }
    return rhythm;
}

TEST(PollRhythm, ThePollsOfTheProxySetHowLongTheNextMayBeSilent) {
    const struct {
        const char* what;
        PollRhythm rhythm;
        milliseconds deadline;
    } cases[] = {
        {"no poll answered yet", answered({}), kIdle},
        {"one poll answered, maybe cut short", answered({milliseconds(500)}), kIdle},
        {"short polls: the margin's floor", answered({milliseconds(500), milliseconds(400)}),
         milliseconds(3500)},
        {"the longest counts", answered({milliseconds(100), milliseconds(30000), milliseconds(200)}),
         milliseconds(45000)},
        {"never beyond the idle timeout", answered({milliseconds(50000), milliseconds(50000)}), kIdle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.rhythm.silenceDeadline(kIdle), c.deadline);
    }
}

TEST(PollRhythm, APollEndedOtherwiseIsLearnedAnew) {
    PollRhythm rhythm = answered({milliseconds(500), milliseconds(500)});
    rhythm.forget();
    EXPECT_EQ(rhythm.silenceDeadline(kIdle), kIdle);
    // An answer without a poll started since counts for nothing.
    rhythm.pollAnswered(Clock::time_point{} + milliseconds(100));
    rhythm.pollAnswered(Clock::time_point{} + milliseconds(200));
    EXPECT_EQ(rhythm.silenceDeadline(kIdle), kIdle);
}

} // namespace
} // namespace tavmesh
