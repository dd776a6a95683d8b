/*
 * Writes the present time as text that rises with each call, by keeping the last value handed out
 * in one process-wide atomic.
 */
#include "discovery/ReferenceClock.h"

#include <atomic>
#include <chrono>
#include <limits>

namespace tavmesh {

namespace {

// 2001-01-01 00:00:00 UTC in microseconds since 1970.
constexpr qint64 kReferenceDateMicros = qint64(978307200) * 1000000;

std::atomic<qint64> lastMicros{std::numeric_limits<qint64>::min()};

} // namespace

QString ReferenceClock::uniqueSecondsText() {
    const qint64 now = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() -
                       kReferenceDateMicros;
    qint64 previous = lastMicros.load();
    qint64 next = 0;
    do {
        // With 500 handed out last and the clock still at 500, or set back to 300, this gives 501.
        // A failed exchange reloads previous, so the next try starts from the other thread's
        // value.
        next = std::max(now, previous + 1);
    } while (!lastMicros.compare_exchange_weak(previous, next));
    // A clock set before 2001 gives a negative number, as "%f" writes it.
    const qint64 magnitude = next < 0 ? -next : next;
    // The sign is written apart because -500000 / 1000000 is 0 and would lose it: the text is
    // -0.500000.
    return QStringLiteral("%1%2.%3")
        .arg(next < 0 ? QStringLiteral("-") : QString())
        .arg(magnitude / 1000000)
        .arg(magnitude % 1000000, 6, 10, QLatin1Char('0'));
}

} // namespace tavmesh
