/*
 * Keeps a mutex-guarded table of outstanding writes by tag, so that one thread can wait for an
 * outcome another thread reports. create() records the calling thread's loop; set(), setReply()
 * and the fail calls change the state and wake that loop, and wait() reads the state afresh at
 * each check. An entry stays until remove(), so the reply can still be fetched after wait() has
 * returned.
 */
#include "communication/SocketWriteSlots.h"

namespace tavmesh {

namespace {

std::atomic<std::chrono::milliseconds::rep> deadlineMs{30000};

// A wait on this very thread sees the change after the current batch of events anyway.
void wake(const std::shared_ptr<platform::RunLoop>& waiter) {
    if (waiter && !waiter->isCurrent()) {
        waiter->wakeUp();
    }
}

} // namespace

std::chrono::milliseconds SocketWriteSlots::deadline() {
    return std::chrono::milliseconds(deadlineMs.load());
}

void SocketWriteSlots::setDeadline(std::chrono::milliseconds deadline) {
    deadlineMs.store(deadline.count());
}

// A tag already in the table is replaced, its reply and owner included.
void SocketWriteSlots::create(qint64 tag, int state, qint64 owner) {
    std::lock_guard lock(mutex_);
    slots_.insert(tag, Slot{state, owner, {}, platform::RunLoop::current()});
}

bool SocketWriteSlots::set(qint64 tag, int state) {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(tag);
    if (it == slots_.end()) {
        return false;
    }
    it->state = state;
    // A change to 0 or 1 wakes nobody, since wait() would only go on waiting.
    if (isFinal(state)) {
        wake(it->waiter);
    }
    return true;
}

// The reply is stored before the state turns done, so a waiter that sees kDone finds it in place.
// The inner scope frees the mutex, which set() takes again.
bool SocketWriteSlots::setReply(qint64 tag, const QByteArray& reply) {
    {
        std::lock_guard lock(mutex_);
        auto it = slots_.find(tag);
        if (it == slots_.end()) {
            return false;
        }
        it->reply = reply;
    }
    return set(tag, kDone);
}

std::optional<int> SocketWriteSlots::state(qint64 tag) const {
    std::lock_guard lock(mutex_);
    auto it = slots_.constFind(tag);
    return it == slots_.constEnd() ? std::nullopt : std::optional<int>(it->state);
}

QByteArray SocketWriteSlots::reply(qint64 tag) const {
    std::lock_guard lock(mutex_);
    return slots_.value(tag).reply;
}

void SocketWriteSlots::remove(qint64 tag) {
    std::lock_guard lock(mutex_);
    slots_.remove(tag);
}

void SocketWriteSlots::failAll() {
    std::lock_guard lock(mutex_);
    for (Slot& slot : slots_) {
        slot.state = kClosed;
        wake(slot.waiter);
    }
}

void SocketWriteSlots::failOwner(qint64 owner) {
    std::lock_guard lock(mutex_);
    for (Slot& slot : slots_) {
        if (slot.owner == owner) {
            slot.state = kClosed;
            wake(slot.waiter);
        }
    }
}

std::optional<int> SocketWriteSlots::wait(qint64 tag, const std::function<bool()>& gone) const {
    const auto loop = platform::RunLoop::current();
    std::optional<int> final;
    const auto done = [&] {
        // Locks for this look alone, so the mutex is free while the loop runs. A tag removed
        // meanwhile counts as closed, and a final state wins over gone().
        const std::optional<int> now = state(tag);
        if (!now || isFinal(*now)) {
            final = now.value_or(kClosed);
            return true;
        }
        if (gone && gone()) {
            final = kClosed;
            return true;
        }
        return false;
    };
    // Without a loop nothing can be served: one look decides, and an unfinished write answers like
    // a time-out.
    if (loop == nullptr) {
        return done() ? final : std::nullopt;
    }
    loop->runUntil(done, platform::RunLoop::Clock::now() + deadline());
    return final;
}

} // namespace tavmesh
