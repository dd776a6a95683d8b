/*
 * Meters events per publisher with token buckets refilled from the time elapsed at each call, so
 * no timer is needed. The map stays bounded because a new publisher arriving at the limit evicts
 * the one seen longest ago.
 */
#include "app/model/RoomEventLimiter.h"

#include <algorithm>

namespace sondrel {

RoomEventLimiter::Verdict RoomEventLimiter::admit(const QString& publisher, Clock::time_point now) {
    auto it = buckets_.find(publisher);
    if (it == buckets_.end()) {
        if (buckets_.size() >= kMaxPublishers) {
            forgetOldest();
        }
        it = buckets_.insert(publisher, Bucket{double(kBurst), now, false});
    }
    Bucket& bucket = *it;
    const double refill = std::chrono::duration<double>(now - bucket.last) /
                          std::chrono::duration<double>(kRefillPeriod);
    // An earlier now adds nothing, and a long silence saves no more than kBurst. An empty bucket
    // seen 500 ms later holds 0.25 token, so it still drops.
    bucket.tokens = std::min(double(kBurst), bucket.tokens + std::max(0.0, refill));
    bucket.last = std::max(bucket.last, now);
    if (bucket.tokens >= 1.0) {
        bucket.tokens -= 1.0;
        bucket.dropping = false;
        return Verdict::Taken;
    }
    if (bucket.dropping) {
        return Verdict::Dropped;
    }
    bucket.dropping = true;
    return Verdict::FirstDropped;
}

void RoomEventLimiter::forgetOldest() {
    auto oldest = buckets_.begin();
    for (auto it = buckets_.begin(); it != buckets_.end(); ++it) {
        if (it->last < oldest->last) {
            oldest = it;
        }
    }
    if (oldest != buckets_.end()) {
        buckets_.erase(oldest);
    }
}

} // namespace sondrel
