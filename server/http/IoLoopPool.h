#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace tavmesh::server {

// The HTTP pool: one Asio loop per thread, each connection on one of them for its whole life,
// handed out in turn. Loops that share nothing take no lock of one another on the way of a frame:
// with one loop for all threads, every handler and every completion went through the loop's one
// mutex, and under load the threads slept on it more than they waited for sockets.
class IoLoopPool {
public:
    explicit IoLoopPool(int threads);
    ~IoLoopPool();

    // The first loop: the listeners' accepts and the start's name resolution.
    boost::asio::io_context& first() { return *loops_.front(); }
    // The loop of the next connection.
    boost::asio::io_context& next();
    // Each thread calls onThreadStart, when given, before it runs its loop.
    void run(const std::function<void()>& onThreadStart = {});
    // Stops every loop and joins the threads; the loops keep their pending handlers until reset.
    void stopAndJoin();
    // Destroys the loops and the handlers they still hold, the first (which may hold accepts of
    // sockets of the others) before the others.
    void reset();

private:
    std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
    // A loop with no connection yet keeps running.
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> idleGuards_;
    std::vector<std::thread> threads_;
    std::atomic<unsigned> next_{0};
};

} // namespace tavmesh::server
