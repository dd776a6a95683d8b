#include "platform/runloop/Timer.h"

#include <QTimer>
#include <algorithm>

namespace tavmesh::platform {

namespace {

// Qt timers take an int of milliseconds; a longer wait is re-armed when this one ends.
constexpr std::chrono::milliseconds kLongestArm{24 * 60 * 60 * 1000};

Timer::Clock::time_point later(Timer::Clock::time_point from, std::chrono::milliseconds interval) {
    if (interval == Timer::kNever || from == Timer::kNeverDate ||
        interval >= std::chrono::duration_cast<std::chrono::milliseconds>(Timer::kNeverDate - from)) {
        return Timer::kNeverDate;
    }
    return from + interval;
}

} // namespace

std::shared_ptr<Timer> Timer::create(std::chrono::milliseconds interval, bool repeats,
                                     std::function<void()> fire, std::shared_ptr<RunLoop> loop) {
    if (loop == nullptr || !loop->servesEvents()) {
        return nullptr;
    }
    std::shared_ptr<Timer> timer(new Timer(interval, repeats, std::move(fire), std::move(loop)));
    timer->schedule();
    return timer;
}

Timer::Timer(std::chrono::milliseconds interval, bool repeats, std::function<void()> fire,
             std::shared_ptr<RunLoop> loop)
    : interval_(std::max(interval, std::chrono::milliseconds::zero())), repeats_(repeats),
      fire_(std::move(fire)), loop_(std::move(loop)), fireDate_(later(Clock::now(), interval_)) {}

Timer::~Timer() {
    if (qtimer_ == nullptr) {
        return;
    }
    // The QTimer is stopped and deleted on its own thread. Deferred there, since this may run inside
    // its own timeout. Once the thread has ended the loop's context has taken it along, and the
    // function below is dropped unrun.
    QTimer* qtimer = qtimer_;
    std::function<void()> dispose = [qtimer] {
        qtimer->stop();
        qtimer->deleteLater();
    };
    if (loop_->isCurrent()) {
        dispose();
    } else {
        loop_->enqueue(dispose, false);
    }
}

void Timer::setFireDate(Clock::time_point date) {
    {
        std::lock_guard lock(mutex_);
        if (!valid_) {
            return;
        }
        fireDate_ = date;
    }
    schedule();
}

void Timer::invalidate() {
    {
        std::lock_guard lock(mutex_);
        valid_ = false;
        fireDate_ = kNeverDate;
    }
    schedule();
}

bool Timer::isValid() const {
    std::lock_guard lock(mutex_);
    return valid_;
}

Timer::Clock::time_point Timer::fireDate() const {
    std::lock_guard lock(mutex_);
    return fireDate_;
}

void Timer::schedule() {
    if (loop_->isCurrent()) {
        rearmOnLoop();
        return;
    }
    loop_->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->rearmOnLoop();
        }
    });
}

void Timer::rearmOnLoop() {
    Clock::time_point date;
    {
        std::lock_guard lock(mutex_);
        date = fireDate_;
    }
    if (qtimer_ == nullptr) {
        QObject* context = loop_->context();
        if (date == kNeverDate || context == nullptr) {
            return;
        }
        qtimer_ = new QTimer(context);
        qtimer_->setSingleShot(true);
        qtimer_->setTimerType(Qt::PreciseTimer);
        QObject::connect(qtimer_, &QTimer::timeout, [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->timeoutOnLoop();
            }
        });
    }
    if (date == kNeverDate) {
        qtimer_->stop();
        return;
    }
    const auto now = Clock::now();
    const auto wait = date <= now
                          ? std::chrono::milliseconds::zero()
                          : std::min(std::chrono::ceil<std::chrono::milliseconds>(date - now), kLongestArm);
    qtimer_->start(wait);
}

void Timer::timeoutOnLoop() {
    bool due = false;
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        // Otherwise parked, moved later, or an arm shorter than the wait: only re-arm.
        due = valid_ && fireDate_ <= now;
        if (due && repeats_) {
            // Fires missed while the loop was busy are skipped, not caught up.
            fireDate_ = later(fireDate_, interval_);
            if (fireDate_ <= now) {
                fireDate_ = later(now, interval_);
            }
        } else if (due) {
            valid_ = false;
            fireDate_ = kNeverDate;
        }
    }
    if (due && fire_) {
        fire_();
    }
    rearmOnLoop();
}

} // namespace tavmesh::platform
