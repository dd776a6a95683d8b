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
constexpr auto kTopicProblem = "[ERROR] - The room's topic could not be registered again";
constexpr auto kTopicAnew = "[DEBUG] - The room's topic was made anew: subscribing to it";
constexpr auto kTopicNotOwners = "[ERROR] - The room's topic was made anew by %1, not by the room's owner: not used";
} // namespace

void Room::setKeepAlive(bool alive) {
    std::lock_guard lock(lock_);
    _isAlive.store(alive);
    runTicks(alive);
}

void Room::runTicks(bool run) {
    std::lock_guard lock(lock_);
    ticking_.store(run);
    if (!run) {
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
        if (!room->ticking_.load() || thread->isCancelled()) {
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
    // The room's last holder may have let go while this block held it: the room then went here,
    // with the Thread it owned, which must not be touched again.
    if (weak.expired()) {
        timer->invalidate();
        return;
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

// Each tick puts back what a server may have lost since the last: the owner's entry (written
// whole, so an entry the repository forgot comes back), the topic and the subscription. Another
// member looks for the owner's entry instead, and leaves a room whose owner is gone.
void Room::keepAlive() {
    std::lock_guard lock(lock_);
    if (!ticking_.load() || tornDown_.load()) {
        return;
    }
    if (_isAlive.load()) {
        if (repository_->registerEntry(self()).isNull()) {
            LogSink::write(QLatin1String(kKeeperProblem));
        }
        LogSink::write(QLatin1String(kKeeping));
    } else if (leaveIfOwnerGone()) {
        return;
    }
    refreshTopic();
}

void Room::refreshTopic() {
    std::lock_guard lock(lock_);
    if (!_roomTopic) {
        return;
    }
    const QString before = _roomTopic->registredID();
    // Registering a name the broker knows gives its topic back, unchanged.
    if (_roomTopic->registerTopic() != 0) {
        LogSink::write(QLatin1String(kTopicProblem));
        return;
    }
    if (_roomTopic->registredID() == before) {
        return;
    }
    const QString owner = _roomTopic->serverOwner();
    const QString expected = ownerLogin();
    if (!owner.isNull() && !expected.isEmpty() && owner != expected) {
        LogSink::write(QString::fromLatin1(kTopicNotOwners).arg(owner));
        if (owner == session_->login()) {
            _roomTopic->unregisterTopic();
        }
        return;
    }
    LogSink::write(QLatin1String(kTopicAnew));
    _roomTopic->subscribe();
}

void Room::roomUnregister() {
    const auto keep = shared_from_this();
    std::lock_guard lock(lock_);
    if (tornDown_.exchange(true)) {
        return;
    }
    session_->forgetRoom(this);
    stopJoinWait();
    setKeepAlive(false);
    if (isOwner()) {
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
        // The owner writes the member list; the copy carried tells the others as before.
        removeUserFromRoom(_currentUserURL);
        sendNotificationForUser(_currentUserURL, QString::fromLatin1(kDisconnect));
    }
    roomUnregister();
}

} // namespace sondrel
