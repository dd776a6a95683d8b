// A joiner's wait for the owner's answer: its request sent again while unanswered (an answer lost,
// a request dropped at the owner), each time after a look for the owner's entry, and at the end of
// the wait the room left and the screen told.
// The timers run on the room's keep-alive thread, which every joiner has.
#include "app/model/Room.h"
#include "platform/log/LogSink.h"
#include "platform/runloop/Thread.h"
#include "platform/runloop/Timer.h"

#include <utility>

namespace sondrel {

namespace {
using tavmesh::platform::LogSink;
using tavmesh::platform::Timer;

constexpr auto kAskingAgain = "[DEBUG] - No answer from the room's owner yet: asking again";
constexpr auto kNoAnswer = "[ERROR] - The room's owner did not answer within %1 ms: the room is left";
constexpr auto kNoThread = "[ERROR] - No thread for the joiner's wait: the owner's answer is awaited without end";

// Over a whole wait with the default times, a joiner's requests fit in what the owner takes at
// once from one login, and they never come faster than it takes them afterwards.
static_assert(1 + (Room::kDefaultJoinWait - Room::kDefaultJoinRetryPeriod / 2) / Room::kDefaultJoinRetryPeriod <=
              RoomEventLimiter::kBurst);
static_assert(Room::kDefaultJoinRetryPeriod >= RoomEventLimiter::kRefillPeriod);

std::atomic<long long>& joinWaitSetting() {
    static std::atomic<long long> wait{Room::kDefaultJoinWait.count()};
    return wait;
}

std::atomic<long long>& joinRetrySetting() {
    static std::atomic<long long> period{Room::kDefaultJoinRetryPeriod.count()};
    return period;
}

} // namespace

Room::JoinTimes Room::setJoinTimes(JoinTimes times) {
    return {std::chrono::milliseconds(joinWaitSetting().exchange(times.wait.count())),
            std::chrono::milliseconds(joinRetrySetting().exchange(times.retryPeriod.count()))};
}

Room::JoinTimes Room::joinTimes() {
    return {std::chrono::milliseconds(joinWaitSetting().load()),
            std::chrono::milliseconds(joinRetrySetting().load())};
}

void Room::startJoinWait() {
    std::lock_guard lock(lock_);
    if (!keepAliveThread_) {
        LogSink::write(QLatin1String(kNoThread));
        return;
    }
    const auto loop = keepAliveThread_->runLoop();
    const JoinTimes times = joinTimes();
    const std::weak_ptr<Room> weak = weak_from_this();
    joinRetry_ = Timer::create(
        times.retryPeriod, true,
        [weak] {
            if (const auto room = weak.lock()) {
                room->askAgain();
            }
        },
        loop);
    joinDeadline_ = Timer::create(
        times.wait, false,
        [weak] {
            if (const auto room = weak.lock()) {
                room->giveUpJoining();
            }
        },
        loop);
    if (!joinRetry_ || !joinDeadline_) {
        LogSink::write(QLatin1String(kNoThread));
    }
}

void Room::stopJoinWait() {
    std::lock_guard lock(lock_);
    for (auto* timer : {&joinRetry_, &joinDeadline_}) {
        if (*timer) {
            (*timer)->invalidate();
            timer->reset();
        }
    }
}

// A request is sent again only once there was one: before its receiver is up the joiner asks nothing.
// The look for the owner's entry and the publication wait for the servers serving this thread's
// loop, where the timers fire: one falling due meanwhile sends nothing, and the end of the wait
// follows them.
void Room::askAgain() {
    std::lock_guard lock(lock_);
    if (askingAgain_ || tornDown_.load() || isAuthorized() || !joinRetry_ || !joinDeadline_) {
        return;
    }
    askingAgain_ = true;
    // A joiner whose owner's entry went learns it here rather than at the end of its wait.
    if (!leaveIfOwnerGone() && !tornDown_.load() && askedToJoin_ && joinRetry_ && joinDeadline_ &&
        // A request so close to the end of the wait would come back after it.
        Timer::Clock::now() + joinRetry_->interval() / 2 < joinDeadline_->fireDate()) {
        LogSink::write(QLatin1String(kAskingAgain));
        sendNotificationForUser(_currentUserURL, QString::fromLatin1(kAuthorize));
    }
    askingAgain_ = false;
    if (std::exchange(giveUpDue_, false)) {
        giveUpJoining();
    }
}

void Room::giveUpJoining() {
    const auto keep = shared_from_this();
    std::lock_guard lock(lock_);
    if (tornDown_.load() || isAuthorized()) {
        return;
    }
    // Leaving now could reach the owner before the request on its way.
    if (askingAgain_) {
        giveUpDue_ = true;
        return;
    }
    // Before the leave, whose publication serves this thread's loop: no request falls due there.
    stopJoinWait();
    LogSink::write(QString::fromLatin1(kNoAnswer).arg(joinTimes().wait.count()));
    // Taken before the leaving forgets it. Leaving tells an owner that is still there to drop
    // its question.
    const auto target = callback();
    leaveRoom();
    if (target) {
        target->ownerDoesNotAnswer();
    }
}

} // namespace sondrel
