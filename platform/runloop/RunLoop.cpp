#include "platform/runloop/RunLoop.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QHash>
#include <QMetaObject>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <mutex>
#include <thread>

namespace tavmesh::platform {

namespace {

// The loops of all threads, keyed by their QThread. Never destroyed: a loop may be asked for while
// statics are torn down.
struct Registry {
    std::mutex mutex;
    QHash<QThread*, std::shared_ptr<RunLoop>> loops;
};

Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
}

void forget(QThread* thread) {
    std::shared_ptr<RunLoop> dropped;
    {
        std::lock_guard lock(registry().mutex);
        dropped = registry().loops.take(thread);
    }
    // `dropped` is released outside the lock: destroying a loop deletes its anchor.
}

std::chrono::milliseconds untilDeadline(RunLoop::Clock::time_point deadline) {
    const auto now = RunLoop::Clock::now();
    if (deadline <= now) {
        return std::chrono::milliseconds::zero();
    }
    return std::chrono::ceil<std::chrono::milliseconds>(std::min<RunLoop::Clock::duration>(
        deadline - now, std::chrono::duration_cast<RunLoop::Clock::duration>(RunLoop::kSlice)));
}

} // namespace

RunLoop::RunLoop(QThread* thread) : thread_(thread) {
    // A thread Qt did not start has no event dispatcher and never gets to deliver posted functions.
    // An anchor there would also keep Qt's record of that thread alive after the thread has ended.
    if (thread != QThread::currentThread() || thread->eventDispatcher() != nullptr) {
        anchor_ = std::make_unique<QObject>();
        anchor_->moveToThread(thread);
    }
}

RunLoop::~RunLoop() = default;

std::shared_ptr<RunLoop> RunLoop::sharedForThread(QThread* thread) {
    if (thread == nullptr || QCoreApplication::instance() == nullptr) {
        return nullptr;
    }
    std::lock_guard lock(registry().mutex);
    auto& slot = registry().loops[thread];
    if (!slot) {
        slot.reset(new RunLoop(thread));
        // A finished thread serves no loop any more; a deleted one may see its address reused.
        QObject::connect(thread, &QThread::finished, [thread] { forget(thread); });
        QObject::connect(thread, &QObject::destroyed, [thread] { forget(thread); });
    }
    return slot;
}

RunLoop* RunLoop::forThread(QThread* thread) {
    return sharedForThread(thread).get();
}

RunLoop* RunLoop::current() {
    return forThread(QThread::currentThread());
}

RunLoop* RunLoop::main() {
    QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr ? forThread(app->thread()) : nullptr;
}

bool RunLoop::runFor(std::chrono::milliseconds duration) {
    if (!isCurrent()) {
        return false;
    }
    const auto deadline =
        duration >= std::chrono::duration_cast<std::chrono::milliseconds>(kDistantFuture - Clock::now())
            ? kDistantFuture
            : Clock::now() + duration;
    runUntil([] { return false; }, deadline);
    return true;
}

bool RunLoop::runUntil(const std::function<bool()>& done, Clock::time_point deadline) {
    if (done()) {
        return true;
    }
    if (!isCurrent()) {
        return false;
    }
    QAbstractEventDispatcher* dispatcher = thread_->eventDispatcher();
    if (dispatcher == nullptr) {
        // Not a Qt-started thread: nothing can be served here, so only the condition is polled.
        while (!done() && Clock::now() < deadline) {
            std::this_thread::sleep_for(untilDeadline(deadline));
        }
        return done();
    }

    QEventLoop loop;
    QTimer slice;
    slice.setSingleShot(true);
    slice.setTimerType(Qt::PreciseTimer);
    bool sliceOver = false;
    QObject::connect(&slice, &QTimer::timeout, [&sliceOver] { sliceOver = true; });
    while (!done()) {
        const auto remaining = untilDeadline(deadline);
        if (remaining <= std::chrono::milliseconds::zero()) {
            break;
        }
        sliceOver = false;
        slice.start(remaining);
        // Each call returns after a batch of events, so the condition is re-checked promptly.
        while (!sliceOver && !done()) {
            loop.processEvents(QEventLoop::WaitForMoreEvents);
        }
        slice.stop();
    }
    return done();
}

void RunLoop::post(std::function<void()> fn) {
    if (fn && anchor_) {
        QMetaObject::invokeMethod(anchor_.get(), std::move(fn), Qt::QueuedConnection);
    }
}

void RunLoop::wakeUp() {
    // An empty queued call is enough: the waiting loop returns from its batch and re-checks.
    if (!anchor_) {
        return;
    }
    QMetaObject::invokeMethod(
        anchor_.get(), [] {}, Qt::QueuedConnection);
}

void perform(RunLoop* loop, std::function<void()> fn) {
    if (loop != nullptr) {
        loop->post(std::move(fn));
    }
}

void performOnMainThread(std::function<void()> fn) {
    perform(RunLoop::main(), std::move(fn));
}

} // namespace tavmesh::platform
