#pragma once

#include <QHash>
#include <QString>
#include <chrono>
#include <memory>
#include <mutex>

namespace tavmesh {

class TavReceiverSender;

// The reply senders of one receiver that are idle, one per requester address, so that a requester
// sending request after request (an exchange, block by block) is answered over the connection
// opened for its first reply instead of opening and closing one per reply. A reply sender is held
// by one reply at a time: take() hands it out, giveBack() returns it. One left unused for kIdle, or
// beyond kMaxKept requesters, is stopped; stopAll() stops the rest when the receiver stops. A pool
// destroyed without that drops them unstopped, as a dropped sender is, so that no destructor waits
// for a server; the server lets their connections expire.
//
// Any thread. Locks: its own mutex, a leaf; a reply sender is stopped with no lock held.
class ReplySenderPool {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kIdle{10};
    static constexpr qsizetype kMaxKept = 32;

    ReplySenderPool() = default;
    ReplySenderPool(const ReplySenderPool&) = delete;
    ReplySenderPool& operator=(const ReplySenderPool&) = delete;
    ~ReplySenderPool() = default;

    // The idle reply sender of the requester, taken out of the pool; nothing when there is none.
    std::shared_ptr<TavReceiverSender> take(const QString& requester);
    // Keeps a reply sender whose reply went out for the next reply to the requester.
    void giveBack(const QString& requester, std::shared_ptr<TavReceiverSender> sender);
    void stopAll();
    qsizetype size() const;

private:
    struct Idle {
        std::shared_ptr<TavReceiverSender> sender;
        Clock::time_point since;
    };
    // Takes the entries idle for too long out of the map, for stopping once the lock is let go.
    QList<std::shared_ptr<TavReceiverSender>> takeExpiredLocked(Clock::time_point now);

    mutable std::mutex mutex_;
    QHash<QString, Idle> idle_;
};

} // namespace tavmesh
