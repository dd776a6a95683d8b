/*
 * Runs one thread per Asio loop and deals loops out in turn; threads must be joined before reset
 * destroys the loops they use.
 */
#include "server/http/IoLoopPool.h"

#include <algorithm>

namespace tavmesh::server {

IoLoopPool::IoLoopPool(int threads) {
    const int count = std::max(1, threads);
    for (int i = 0; i < count; ++i) {
        // One thread runs each loop; other threads still post to it.
        loops_.push_back(std::make_unique<boost::asio::io_context>(1));
    }
}

IoLoopPool::~IoLoopPool() {
    stopAndJoin();
    reset();
}

boost::asio::io_context& IoLoopPool::next() {
    // With 3 loops, successive calls give 0, 1, 2, 0.
    return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

void IoLoopPool::run(const std::function<void()>& onThreadStart) {
    for (const auto& loop : loops_) {
        // Taken before the thread starts, or run() could return at once for lack of work.
        idleGuards_.push_back(boost::asio::make_work_guard(*loop));
        threads_.emplace_back([io = loop.get(), onThreadStart] {
            if (onThreadStart) {
                onThreadStart();
            }
            io->run();
        });
    }
}

void IoLoopPool::stopAndJoin() {
    idleGuards_.clear();
    for (const auto& loop : loops_) {
        // Dropping the guards alone would let pending work keep run() going.
        loop->stop();
    }
    for (std::thread& thread : threads_) {
        thread.join();
    }
    threads_.clear();
}

void IoLoopPool::reset() {
    // Front to back explicitly, as clear() promises no order.
    for (auto& loop : loops_) {
        loop.reset();
    }
    loops_.clear();
}

} // namespace tavmesh::server
