#include "platform/runloop/Thread.h"

#include "platform/runloop/RaceAnnotations.h"

#include <QDeadlineTimer>
#include <mutex>
#include <openssl/crypto.h>
#include <set>

namespace tavmesh::platform {

namespace {
thread_local Thread* currentThread = nullptr;

// Threads whose owner went on their own thread, until the main run loop deletes them. Kept here so
// that one still waiting when the process ends is known, not lost.
std::mutex orphansLock;
std::set<QThread*>& orphans() {
    static auto* set = new std::set<QThread*>();
    return *set;
}
} // namespace

Thread::Thread(const QString& name, std::function<void()> body)
    : name_(name), body_(std::move(body)), thread_(QThread::create([this] { main(); })) {
    // Qt gives the OS thread this name when it starts.
    thread_->setObjectName(name_);
    runLoop_ = RunLoop::forThread(thread_.get());
}

Thread::~Thread() {
    if (!started_.load()) {
        return;
    }
    if (QThread::currentThread() == thread_.get()) {
        // The thread dropped its own owner: it cannot be joined from here, so it deletes itself.
        cancel();
        if (currentThread == this) {
            currentThread = nullptr;
        }
        QThread* self = thread_.release();
        {
            std::lock_guard lock(orphansLock);
            orphans().insert(self);
        }
        // Deleted on the main thread through its run loop, whose hand-off race checks can see (a
        // queued deleteLater goes through Qt's own queue); the wait covers the rest of its finish.
        QObject::connect(self, &QThread::finished, [self] {
            performOnMainThread([self] {
                self->wait();
                {
                    std::lock_guard lock(orphansLock);
                    orphans().erase(self);
                }
                delete self;
            });
        });
        return;
    }
    cancel();
    thread_->wait();
    takeOver(this);
}

void Thread::start() {
    if (!started_.exchange(true)) {
        thread_->start();
    }
}

void Thread::cancel() {
    cancelled_->store(true);
    runLoop_->wakeUp();
}

bool Thread::join(std::chrono::milliseconds timeout) {
    if (!started_.load()) {
        return true;
    }
    if (QThread::currentThread() == thread_.get()) {
        return false;
    }
    // Qt's wait for the end is not visible to race checks: the end of main() is handed over here.
    const bool ended = timeout == std::chrono::milliseconds::max() ? thread_->wait()
                                                                   : thread_->wait(QDeadlineTimer(timeout));
    if (ended) {
        takeOver(this);
    }
    return ended;
}

bool Thread::isRunning() const {
    return thread_->isRunning();
}

bool Thread::isFinished() const {
    return thread_->isFinished();
}

void Thread::runUntilCancelled() {
    // Held locally: a function the wait serves may destroy this Thread.
    const std::shared_ptr<RunLoop> loop = runLoop_;
    loop->runUntil([cancelled = cancelled_] { return cancelled->load(); }, RunLoop::kDistantFuture);
}

Thread* Thread::current() {
    return currentThread;
}

void Thread::main() {
    currentThread = this;
    // Held locally: the body may destroy its own Thread, and no member is touched after it.
    const std::function<void()> body = std::move(body_);
    if (body) {
        body();
    } else {
        runUntilCancelled();
    }
    currentThread = nullptr;
    // OpenSSL would free this thread's state (its TLS connections') when the thread exits, after a
    // join has returned and beside the process's own exit cleanup: freed here, the join covers it.
    OPENSSL_thread_stop();
    handOff(this);
}

} // namespace tavmesh::platform
