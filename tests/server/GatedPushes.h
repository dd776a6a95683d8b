/*
 * Blocks callers of queueMessage on a condition variable until another thread calls open, and
 * drops the messages themselves.
 */
#pragma once

#include "server/broker/PushQueue.h"

#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tavmesh::test {

// A push queue that takes nothing until opened, then keeps the addresses it was given.
class GatedPushes : public server::PushQueue {
public:
    bool queueMessage(const QString& address, std::shared_ptr<NetworkMessage>) override {
        std::unique_lock lock(mutex_);
        // Waiting releases the mutex, so open and addresses can run meanwhile; after 30 seconds
        // unopened, the address is recorded all the same.
        changed_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
        addresses_.append(address);
        return true;
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    QStringList addresses() const {
        std::lock_guard lock(mutex_);
        return addresses_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    // In the order callers passed the gate, which may differ from their arrival.
    QStringList addresses_;
};

} // namespace tavmesh::test
