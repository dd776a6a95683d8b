#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tavmesh::server {

// Lets threads outside the server's loop (matching pools, schedulers, sweepers) reach a connection
// only while the loop is there. Each call from such a thread passes the gate for as long as it
// touches the connection, and holds its reference to the connection no longer; the server closes
// the gate, which waits for the calls under way, before it destroys the loop, so that no thread
// posts to the loop or drops the last reference to a connection while it goes.
//
// The loop's own threads pass at once: the loop is there for as long as they run it, and the server
// closes the gate only once they have ended. A frame relayed from one connection to another then
// takes no lock that every thread of the loop shares.
//
// Threads: any. Locks: the gate's shared_mutex, a leaf: nothing under it takes another lock that a
// thread closing the gate may hold, and no call passes the gate again from inside.
class ExchangeGate {
public:
    // Runs fn when the gate is open; whether it ran.
    template <class Fn> bool pass(Fn&& fn) {
        if (loopGate_ == this) {
            std::forward<Fn>(fn)();
            return true;
        }
        std::shared_lock lock(mutex_);
        if (closed_) {
            return false;
        }
        std::forward<Fn>(fn)();
        return true;
    }
    // Waits for the calls under way; later ones do nothing.
    void close() {
        std::unique_lock lock(mutex_);
        closed_ = true;
    }
    void open() {
        std::unique_lock lock(mutex_);
        closed_ = false;
    }
    // On a thread of the loop, before it runs the loop: from then on it passes at once.
    void enterLoopThread() { loopGate_ = this; }

private:
    // The gate whose loop the calling thread runs.
    static inline thread_local const ExchangeGate* loopGate_ = nullptr;
    std::shared_mutex mutex_;
    bool closed_ = false;
};

} // namespace tavmesh::server
