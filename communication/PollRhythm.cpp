/*
 * Measures polls answered with "poll again" to limit the silence allowed to the next.
 */
#include "communication/PollRhythm.h"

#include <algorithm>

namespace tavmesh {

void PollRhythm::pollStarted(Clock::time_point now) {
    startedAt_ = now;
}

void PollRhythm::pollAnswered(Clock::time_point now) {
    if (!startedAt_) {
        return;
    }
    longest_ = std::max(longest_, std::chrono::duration_cast<std::chrono::milliseconds>(now - *startedAt_));
    ++answered_;
    startedAt_.reset();
}

void PollRhythm::forget() {
    *this = PollRhythm();
}

std::chrono::milliseconds PollRhythm::silenceDeadline(std::chrono::milliseconds idleTimeout) const {
    if (answered_ < kPollsToLearn) {
        return idleTimeout;
    }
    // A longest poll of 30 s allows 45 s and one of 4 s allows 7 s, unless idleTimeout is shorter.
    return std::min(idleTimeout, longest_ + std::max(longest_ / 2, kMinMargin));
}

} // namespace tavmesh
