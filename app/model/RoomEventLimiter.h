#pragma once

#include <QHash>
#include <QString>
#include <chrono>

namespace sondrel {

// A token bucket per publisher: how many requests of one kind (join requests, leaves) a room acts
// on from one login. Not thread-safe: the room calls it under its lock.
class RoomEventLimiter {
public:
    using Clock = std::chrono::steady_clock;

    // Events taken at once from a publisher with a full bucket.
    static constexpr int kBurst = 5;
    // One more event is taken per this period.
    static constexpr std::chrono::milliseconds kRefillPeriod{2000};
    // Publishers followed at once; past that the least recently seen one is forgotten.
    static constexpr int kMaxPublishers = 256;

    enum class Verdict {
        Taken,
        // Dropped; the first drop since the publisher's last taken event, to be logged.
        FirstDropped,
        Dropped,
    };

    Verdict admit(const QString& publisher, Clock::time_point now);

private:
    struct Bucket {
        double tokens = kBurst;
        Clock::time_point last;
        bool dropping = false;
    };
    void forgetOldest();

    QHash<QString, Bucket> buckets_;
};

} // namespace sondrel
