#pragma once

#include "platform/runloop/RunLoop.h"

#include <QByteArray>
#include <QHash>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

namespace tavmesh {

// The states of the outstanding writes of one socket client or server, by write tag, with the reply
// bytes of synchronous requests, and the wait on them. The thread that writes waits on its own run
// loop; whichever thread serves the socket changes the states and wakes that loop.
//
// Threads: any. Locks: one mutex (the state map's monitor), a leaf: never held while the loop runs
// or a socket is called.
class SocketWriteSlots {
public:
    static constexpr int kClosed = -1;      // the socket closed first
    static constexpr int kSyncRequest = 0;  // a synchronous request: waiting for its write and its reply
    static constexpr int kWaiting = 1;      // a plain write: waiting for its completion
    static constexpr int kDone = 2;

    // How long a write or a synchronous request waits before its socket is closed: 30 s.
    static std::chrono::milliseconds deadline();
    // For tests.
    static void setDeadline(std::chrono::milliseconds deadline);

    // Records the state of a new write; the calling thread is the one that will wait. `owner` groups
    // the writes of one socket (see failOwner).
    void create(qint64 tag, int state, qint64 owner = 0);
    // Changes a state that exists; false when there is none.
    bool set(qint64 tag, int state);
    // The reply of a synchronous request: its state becomes done.
    bool setReply(qint64 tag, const QByteArray& reply);
    std::optional<int> state(qint64 tag) const;
    QByteArray reply(qint64 tag) const;
    void remove(qint64 tag);
    // Every state still held, or every state of one owner, becomes closed.
    void failAll();
    void failOwner(qint64 owner);

    // Serves the calling thread's loop until the tag's state is done or closed, it is gone, or
    // `gone()` answers true; at most deadline(). Answers the final state, or nothing when the time
    // ran out.
    std::optional<int> wait(qint64 tag, const std::function<bool()>& gone = {}) const;

private:
    struct Slot {
        int state = kWaiting;
        qint64 owner = 0;
        QByteArray reply;
        std::shared_ptr<platform::RunLoop> waiter;
    };
    static bool isFinal(int state) { return state == kDone || state == kClosed; }

    mutable std::mutex mutex_;
    QHash<qint64, Slot> slots_;
};

} // namespace tavmesh
