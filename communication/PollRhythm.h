#pragma once

#include <chrono>
#include <optional>

namespace tavmesh {

// How long a poll of one proxy may hear nothing before its connection counts as lost. The proxy ends
// every poll it holds with its "poll again" frame once the poll has lasted the proxy's poll
// duration, so a poll silent for longer than that has lost its connection: a connection that a path
// dropped without an end or a reset says nothing else. That duration is the proxy's own: it is
// learned as the longest poll answered with "poll again" once a few were, and learned anew after a
// poll ended otherwise (a restarted proxy may hold its polls longer). Until then, and never beyond,
// the poll's idle timeout stands.
//
// Not locked: its connection's state lock guards it.
class PollRhythm {
public:
    using Clock = std::chrono::steady_clock;
    // Polls answered with "poll again" before their length counts: one cut short (its receivers
    // stopped) does not set it.
    static constexpr int kPollsToLearn = 2;
    // Beyond the longest poll, half of it and at least this much, for a late frame.
    static constexpr std::chrono::milliseconds kMinMargin{3000};

    void pollStarted(Clock::time_point now);
    // The poll started last ended with "poll again".
    void pollAnswered(Clock::time_point now);
    // A poll ended otherwise, or polling stopped.
    void forget();
    // The longest silence allowed to the next poll: at most the idle timeout.
    std::chrono::milliseconds silenceDeadline(std::chrono::milliseconds idleTimeout) const;

private:
    std::optional<Clock::time_point> startedAt_;
    std::chrono::milliseconds longest_{0};
    int answered_ = 0;
};

} // namespace tavmesh
