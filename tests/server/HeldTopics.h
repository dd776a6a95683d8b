#pragma once

#include "server/store/MemoryBrokerStore.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tavmesh::test {

// A store whose list of topics is held back until the test lets it go.
class HeldTopics : public server::MemoryBrokerStore {
public:
    server::BrokerTopicList topics() const override {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
        return MemoryBrokerStore::topics();
    }
    // Until that many queries are held here.
    bool waitEntered(int count = 1) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(15), [&] { return entered_ >= count; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable int entered_ = 0;
    bool open_ = false;
};

} // namespace tavmesh::test
