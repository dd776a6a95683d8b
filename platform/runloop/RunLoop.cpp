#include "platform/runloop/RunLoop.h"

#include "platform/log/LogSink.h"
#include "platform/runloop/RaceAnnotations.h"
#include "platform/runloop/WaitSlices.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QHash>
#include <QMetaObject>
#include <QObject>
#include <algorithm>
#include <thread>

namespace tavmesh::platform {

namespace {

const QString kLatePostLine =
    QStringLiteral("RunLoop: the thread \"%1\" no longer serves its run loop; what is posted to it is dropped");
const QString kNeverServedLine = QStringLiteral(
    "RunLoop: the thread \"%1\" serves no run loop (Qt did not start it); what is posted to it is dropped");
const QString kMainThreadName = QStringLiteral("main");

// The loops of the running threads, keyed by their QThread. Never destroyed: a loop may be asked for
// while statics are torn down.
struct Registry {
    std::mutex mutex;
    QHash<QThread*, std::shared_ptr<RunLoop>> loops;
    std::weak_ptr<RunLoop> mainLoop;
};

Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
}

void forget(QThread* thread, const RunLoop* loop) {
    std::shared_ptr<RunLoop> dropped;
    std::lock_guard lock(registry().mutex);
    auto it = registry().loops.find(thread);
    if (it != registry().loops.end() && it->get() == loop) {
        // Released after the lock (declared first): the loop may be the last handle's.
        dropped = std::move(it.value());
        registry().loops.erase(it);
    }
}

std::chrono::milliseconds untilDeadline(RunLoop::Clock::time_point deadline) {
    const auto now = RunLoop::Clock::now();
    if (deadline <= now) {
        return std::chrono::milliseconds::zero();
    }
    return std::chrono::ceil<std::chrono::milliseconds>(std::min<RunLoop::Clock::duration>(
        deadline - now, std::chrono::duration_cast<RunLoop::Clock::duration>(RunLoop::kSlice)));
}

// How many waits of this file are running on the calling thread, one inside the other.
thread_local int waitDepth = 0;

// A function posted to a loop, as a Qt event of its own.
class PostedFunction : public QEvent {
public:
    static QEvent::Type type() {
        static const auto registered = QEvent::Type(QEvent::registerEventType());
        return registered;
    }
    explicit PostedFunction(std::function<void()> fn) : QEvent(type()), fn_(std::move(fn)) {}
    // Qt may drop an event undelivered (its receiver or thread going): the function is still
    // destroyed after the hand-off.
    ~PostedFunction() override { takeOver(this); }
    void run() { fn_(); }

private:
    std::function<void()> fn_;
};

// The object on the loop's thread that the posted functions are delivered to.
class Anchor : public QObject {
public:
    bool event(QEvent* event) override {
        // Before anything of the event is read (a no-op for events that were not handed off).
        takeOver(event);
        if (event->type() == PostedFunction::type()) {
            static_cast<PostedFunction*>(event)->run();
            return true;
        }
        return QObject::event(event);
    }
};

} // namespace

RunLoop::RunLoop(QThread* thread)
    : thread_(thread), threadName_(thread->objectName().isEmpty() && QCoreApplication::instance() != nullptr &&
                                           thread == QCoreApplication::instance()->thread()
                                       ? kMainThreadName
                                       : thread->objectName()) {
    // A thread Qt did not start has no event dispatcher and never gets to deliver posted functions.
    // An anchor there would also keep Qt's record of that thread alive after the thread has ended.
    if (thread != QThread::currentThread() || thread->eventDispatcher() != nullptr) {
        anchor_ = std::make_unique<Anchor>();
        anchor_->moveToThread(thread);
    }
}

RunLoop::~RunLoop() = default;

std::shared_ptr<RunLoop> RunLoop::forThread(QThread* thread) {
    QCoreApplication* app = QCoreApplication::instance();
    if (thread == nullptr || app == nullptr) {
        return nullptr;
    }
    if (thread->isFinished()) {
        // Not registered and not watched: repeated asks for a finished thread leave nothing behind.
        std::shared_ptr<RunLoop> ended(new RunLoop(thread));
        ended->end();
        return ended;
    }
    std::shared_ptr<RunLoop> loop;
    {
        std::lock_guard lock(registry().mutex);
        std::shared_ptr<RunLoop>& slot = registry().loops[thread];
        if (slot) {
            return slot;
        }
        slot.reset(new RunLoop(thread));
        loop = slot;
        if (thread == app->thread()) {
            registry().mainLoop = loop;
        }
    }
    // The watches that end the loop. Without a context object they run on the emitting thread:
    // `finished` on the thread itself, `destroyed` on the one deleting a thread that never ran (its
    // address may be reused).
    std::weak_ptr<RunLoop> weak = loop;
    QObject::connect(thread, &QThread::finished, [weak] {
        if (auto ended = weak.lock()) {
            ended->end();
        }
    });
    QObject::connect(thread, &QObject::destroyed, [weak] {
        if (auto ended = weak.lock()) {
            ended->end();
        }
    });
    if (thread == app->thread()) {
        qAddPostRoutine(&endMainLoop);
    }
    // A thread that finished before its watch was in place gets an ended loop all the same.
    if (thread->isFinished()) {
        loop->end();
    }
    return loop;
}

std::shared_ptr<RunLoop> RunLoop::current() {
    return forThread(QThread::currentThread());
}

std::shared_ptr<RunLoop> RunLoop::main() {
    QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr ? forThread(app->thread()) : nullptr;
}

// Runs when the application object goes: the main thread serves no loop after that.
void RunLoop::endMainLoop() {
    std::shared_ptr<RunLoop> loop;
    {
        std::lock_guard lock(registry().mutex);
        loop = registry().mainLoop.lock();
    }
    if (loop) {
        loop->end();
    }
}

void RunLoop::end() {
    QThread* thread = nullptr;
    std::unique_ptr<QObject> anchor;
    {
        std::lock_guard lock(mutex_);
        if (ended_) {
            return;
        }
        ended_ = true;
        thread = thread_.exchange(nullptr);
        anchor = std::move(anchor_);
        slices_ = nullptr;
    }
    // Deleting the anchor destroys the functions still queued for it, and its children.
    anchor.reset();
    forget(thread, this);
}

bool RunLoop::hasEnded() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

bool RunLoop::servesEvents() const {
    std::lock_guard lock(mutex_);
    return !ended_ && anchor_ != nullptr;
}

QObject* RunLoop::context() const {
    std::lock_guard lock(mutex_);
    return anchor_.get();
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
    QThread* self = QThread::currentThread();
    QAbstractEventDispatcher* dispatcher = self->eventDispatcher();
    if (dispatcher == nullptr) {
        // Not a Qt-started thread: nothing can be served here, so only the condition is polled.
        while (!done() && Clock::now() < deadline) {
            std::this_thread::sleep_for(untilDeadline(deadline));
        }
        return done();
    }

    // Qt deletes a deleteLater'd object only once an event loop it started returns. The outermost
    // wait of a thread that runs no Qt loop of its own stands in for that loop: there, and only there,
    // nothing up the stack still uses such an object.
    const bool outermost = waitDepth == 0 && self->loopLevel() == 0;
    const int depth = waitDepth++;
    // The thread's kept slices; a loop that has ended but still runs (the main thread as the
    // application object goes) makes its own for this wait.
    std::unique_ptr<WaitSlices> ownSlices;
    WaitSlices* slices = waitSlices();
    if (slices == nullptr) {
        ownSlices = std::make_unique<WaitSlices>();
        slices = ownSlices.get();
    }
    while (!done()) {
        const auto remaining = untilDeadline(deadline);
        if (remaining <= std::chrono::milliseconds::zero()) {
            break;
        }
        slices->start(depth, remaining);
        // Each call returns after a batch of events, so the condition is re-checked promptly.
        while (!slices->isOver(depth) && !done()) {
            dispatcher->processEvents(QEventLoop::WaitForMoreEvents);
            if (outermost) {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            }
        }
        slices->stop(depth);
    }
    --waitDepth;
    return done();
}

WaitSlices* RunLoop::waitSlices() {
    std::lock_guard lock(mutex_);
    if (slices_ == nullptr && !ended_ && anchor_ != nullptr) {
        // A child of the anchor: it goes with the thread.
        slices_ = new WaitSlices(anchor_.get());
    }
    return slices_;
}

bool RunLoop::enqueue(std::function<void()>& fn, bool reportLate) {
    bool ended = false;
    {
        std::lock_guard lock(mutex_);
        if (!ended_ && anchor_) {
            if (fn) {
                // Qt's event queue carries the function, made complete before it is handed off, so
                // that race checks see the hand-off (Qt's own queue lock is invisible to them).
                auto* event = new PostedFunction(std::move(fn));
                handOff(event);
                QCoreApplication::postEvent(anchor_.get(), event);
            }
            return true;
        }
        ended = ended_;
    }
    if (reportLate && !reportedLate_.exchange(true)) {
        LogSink::write(LogSink::kLevelWarn, (ended ? kLatePostLine : kNeverServedLine).arg(threadName_));
    }
    return false;
}

bool RunLoop::post(std::function<void()> fn) {
    return enqueue(fn, true);
}

void RunLoop::wakeUp() {
    // An empty queued call is enough: the waiting loop returns from its batch and re-checks.
    std::function<void()> nothing = [] {};
    enqueue(nothing, false);
}

bool perform(const std::shared_ptr<RunLoop>& loop, std::function<void()> fn) {
    return loop != nullptr && loop->post(std::move(fn));
}

bool performOnMainThread(std::function<void()> fn) {
    return perform(RunLoop::main(), std::move(fn));
}

} // namespace tavmesh::platform
