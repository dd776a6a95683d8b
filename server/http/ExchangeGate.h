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
// Threads: any. Locks: the gate's shared_mutex, a leaf: nothing under it takes another lock that a
// thread closing the gate may hold, and no call passes the gate again from inside.
class ExchangeGate {
public:
    // Runs fn when the gate is open; whether it ran.
    template <class Fn> bool pass(Fn&& fn) {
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

private:
    std::shared_mutex mutex_;
    bool closed_ = false;
};

} // namespace tavmesh::server
