#include "server/http/DeadlineScheduler.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unordered_map>

namespace tavmesh::server {

// Shared with the thread, which may outlive the scheduler when it is destroyed on that thread.
struct DeadlineScheduler::State {
    using Slot = std::pair<Clock::time_point, Token>;

    std::mutex mutex;
    std::condition_variable changed;
    std::map<Slot, std::function<void()>> due;
    std::unordered_map<Token, Clock::time_point> times;
    Token nextToken = 1;
    bool stopped = false;
    std::thread thread;

    void run() {
        std::unique_lock lock(mutex);
        while (!stopped) {
            if (due.empty()) {
                changed.wait(lock);
                continue;
            }
            const auto first = due.begin();
            // A copy: the entry may go while the wait has the lock released.
            const Clock::time_point when = first->first.first;
            if (when > Clock::now()) {
                changed.wait_until(lock, when);
                continue;
            }
            std::function<void()> fn = std::move(first->second);
            times.erase(first->first.second);
            due.erase(first);
            lock.unlock();
            fn();
            // Whatever the function owned goes before the lock is taken again.
            fn = nullptr;
            lock.lock();
        }
    }
};

DeadlineScheduler::DeadlineScheduler(const QString& threadName) : state_(std::make_shared<State>()) {
    const QByteArray name = threadName.toUtf8().left(15);
    state_->thread = std::thread([state = state_, name] {
        pthread_setname_np(pthread_self(), name.constData());
        state->run();
    });
}

DeadlineScheduler::~DeadlineScheduler() {
    stop();
    if (state_->thread.joinable()) {
        // Only on its own thread, from a function that dropped the last owner.
        state_->thread.detach();
    }
}

DeadlineScheduler::Token DeadlineScheduler::at(Clock::time_point when, std::function<void()> fn) {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped || !fn) {
        return kNoToken;
    }
    const Token token = state_->nextToken++;
    const bool first = state_->due.empty() || when < state_->due.begin()->first.first;
    state_->due.emplace(State::Slot{when, token}, std::move(fn));
    state_->times.emplace(token, when);
    if (first) {
        state_->changed.notify_one();
    }
    return token;
}

bool DeadlineScheduler::cancel(Token token) {
    std::function<void()> dropped;
    std::lock_guard lock(state_->mutex);
    const auto time = state_->times.find(token);
    if (time == state_->times.end()) {
        return false;
    }
    const auto entry = state_->due.find(State::Slot{time->second, token});
    dropped = std::move(entry->second);
    state_->due.erase(entry);
    state_->times.erase(time);
    return true;
}

void DeadlineScheduler::stop() {
    std::map<State::Slot, std::function<void()>> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
        dropped.swap(state_->due);
        state_->times.clear();
        state_->changed.notify_one();
    }
    // A function under way ends before this returns, unless this is that function: once stopped,
    // nothing the scheduler ran touches what its owner tears down next.
    if (state_->thread.joinable() && state_->thread.get_id() != std::this_thread::get_id()) {
        state_->thread.join();
    }
}

} // namespace tavmesh::server
