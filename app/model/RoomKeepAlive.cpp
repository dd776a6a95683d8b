// The keep-alive of an owned room (a thread of its own with a repeating timer) and the teardown.
#include "app/model/Room.h"
#include "platform/log/LogSink.h"
#include "platform/runloop/Thread.h"
#include "platform/runloop/Timer.h"

namespace sondrel {

namespace {
using tavmesh::platform::LogSink;

constexpr auto kThreadName = "room keep-alive";
constexpr auto kKeeperProblem = "[ERROR] - Problem with the Resource life keeper function !";
constexpr auto kKeeping = "Keeping the room alive";
} // namespace

void Room::setKeepAlive(bool alive) {
    std::lock_guard lock(lock_);
    _isAlive.store(alive);
    if (!alive) {
        if (_timer) {
            _timer->invalidate();
            _timer.reset();
        }
        // Ends the thread's loop; it is not waited for, since its tick may be waiting for this lock.
        if (keepAliveThread_) {
            keepAliveThread_->cancel();
        }
        return;
    }
    if (keepAliveThread_ && !keepAliveThread_->isCancelled() && !keepAliveThread_->isFinished()) {
        return;
    }
    if (keepAliveThread_) {
        endedKeepAlives_.push_back(std::move(keepAliveThread_));
    }
    const std::weak_ptr<Room> weak = weak_from_this();
    keepAliveThread_ = std::make_unique<tavmesh::platform::Thread>(QString::fromLatin1(kThreadName),
                                                                   [weak] { keepAliveLoop(weak); });
    keepAliveThread_->start();
}

// On the keep-alive thread. The timer is made under the room's lock, and the flag checked there,
// so a stop that came first is seen; a stop that comes later cancels this thread's loop.
void Room::keepAliveLoop(const std::weak_ptr<Room>& weak) {
    tavmesh::platform::Thread* const thread = tavmesh::platform::Thread::current();
    std::shared_ptr<tavmesh::platform::Timer> timer;
    {
        const auto room = weak.lock();
        if (!room || !thread) {
            return;
        }
        std::lock_guard lock(room->lock_);
        if (!room->_isAlive.load() || thread->isCancelled()) {
            return;
        }
        timer = tavmesh::platform::Timer::create(keepAlivePeriod(), true,
                                                 [weak] {
                                                     if (const auto target = weak.lock()) {
                                                         target->keepAlive();
                                                     }
                                                 });
        room->_timer = timer;
    }
    // Until setKeepAlive NO (or the room's end) cancels this thread.
    thread->runUntilCancelled();
    if (timer) {
        timer->invalidate();
    }
    if (const auto room = weak.lock()) {
        std::lock_guard lock(room->lock_);
        if (room->_timer == timer) {
            room->_timer.reset();
        }
    }
}

void Room::keepAlive() {
    std::lock_guard lock(lock_);
    if (!_isAlive.load() || tornDown_.load()) {
        return;
    }
    if (repository_->registerEntry(self()).isNull()) {
        LogSink::write(QLatin1String(kKeeperProblem));
    }
    LogSink::write(QLatin1String(kKeeping));
}

void Room::roomUnregister() {
    const auto keep = shared_from_this();
    std::lock_guard lock(lock_);
    if (tornDown_.exchange(true)) {
        return;
    }
    session_->forgetRoom(this);
    if (isOwner()) {
        setKeepAlive(false);
        if (_roomTopic) {
            _roomTopic->unregisterTopic();
        }
        if (repository_) {
            repository_->unregister(uid());
        }
    } else if (_roomTopic) {
        _roomTopic->unSubscribe();
    }
    _callback.reset();
    if (_stmMng) {
        _stmMng->stop();
    }
}

void Room::leaveRoom() {
    std::lock_guard lock(lock_);
    if (tornDown_.load()) {
        return;
    }
    if (isOwner()) {
        sendNotificationForUser(_currentUserURL, QString::fromLatin1(kClose));
    } else {
        updateRoomUser(_currentUserURL, true);
        sendNotificationForUser(_currentUserURL, QString::fromLatin1(kDisconnect));
    }
    roomUnregister();
}

} // namespace sondrel
