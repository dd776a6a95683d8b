/*
 * Replaces the notifier's way of starting receivers, so that tests decide when a start-up happens.
 * Both variants queue each request as a small record and later swap the whole queue out, run the
 * records without holding the lock and put back those that failed. One variant runs the queue when
 * the test calls it and reports how many succeeded. The other posts itself to the main run loop
 * and tries again on a timer until nothing is left.
 */
#pragma once

#include "broker/NotifierManager.h"
#include "communication/CommunicationManager.h"
#include "communication/CommunicationOptions.h"
#include "communication/TavReceiver.h"
#include "core/CommunicationMode.h"
#include "platform/runloop/RunLoop.h"

#include <QList>
#include <QStringList>
#include <QTimer>
#include <memory>
#include <mutex>

namespace tavmesh::test {

// One receiver start-up of a notifier: a new receiver for an address, or a kept receiver again.
struct PendingStartup {
    // Either the address and listener are set, for a new receiver, or only the receiver is, for a
    // restart; run() chooses by whether the receiver is null.
    std::shared_ptr<TAVURL> address;
    std::weak_ptr<ReceiverListener> listener;
    std::shared_ptr<TavReceiver> receiver;

    // As the retry thread runs it: on the proxy transport alone, then newStatus(0, receiver) to the
    // listener. False when the receiver did not start.
    bool run() const {
        std::shared_ptr<TavReceiver> started = receiver;
        std::weak_ptr<ReceiverListener> target = listener;
        if (started) {
            // A restart is queued without a listener, so the one to notify is taken from the
            // receiver itself.
            target = started->getListner();
            if (started->startReceiver() != 0) {
                return false;
            }
        } else {
            started = CommunicationManager::instance()->createReceiverWithTAVURL(
                address, CommunicationMode::create(CommunicationMode::kProxy),
                std::make_shared<CommunicationOptions>(), target);
            if (!started) {
                return false;
            }
        }
        // The listener may be gone by now; the start-up still counts as a success.
        if (const auto l = target.lock()) {
            l->newStatus(0, started);
        }
        return true;
    }
};

// Start-ups run when the test says; one that fails stays queued.
class ManualStartup : public NotifierReceiverStartup {
public:
    void startReceiver(const std::shared_ptr<TAVURL>& address,
                       const std::weak_ptr<ReceiverListener>& listener) override {
        std::lock_guard lock(mutex_);
        calls_ << QStringLiteral("start ") + address->description();
        pending_.append({address, listener, nullptr});
    }
    void restartReceiver(const std::shared_ptr<TavReceiver>& receiver) override {
        std::lock_guard lock(mutex_);
        calls_ << QStringLiteral("restart");
        // Keeps only the latest receiver, while calls_ lists every request in order.
        restarted_ = receiver;
        pending_.append({nullptr, {}, receiver});
    }
    // How many start-ups succeeded.
    int runPending() {
        QList<PendingStartup> pending;
        {
            // Taken out under the lock but run without it, because a start-up calls the listener,
            // and a request made from there would block on the same mutex. Such a request waits
            // for the next call.
            std::lock_guard lock(mutex_);
            pending.swap(pending_);
        }
        int done = 0;
        for (const PendingStartup& p : std::as_const(pending)) {
            if (p.run()) {
                ++done;
            } else {
                std::lock_guard lock(mutex_);
                // Goes behind anything queued in the meantime. With three start-ups of which one
                // fails, the call returns 2 and one stays queued.
                pending_.append(p);
            }
        }
        return done;
    }
    QStringList calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::shared_ptr<TavReceiver> restarted() const {
        std::lock_guard lock(mutex_);
        return restarted_;
    }

private:
    mutable std::mutex mutex_;
    QStringList calls_;
    QList<PendingStartup> pending_;
    std::shared_ptr<TavReceiver> restarted_;
};

// Start-ups run on the main run loop, tried again every tenth of a second until they succeed, as
// the retry thread would; while held they wait.
class LoopStartup : public NotifierReceiverStartup, public std::enable_shared_from_this<LoopStartup> {
public:
    static constexpr int kRetryMs = 100;

    void startReceiver(const std::shared_ptr<TAVURL>& address,
                       const std::weak_ptr<ReceiverListener>& listener) override {
        enqueue({address, listener, nullptr});
    }
    void restartReceiver(const std::shared_ptr<TavReceiver>& receiver) override {
        enqueue({nullptr, {}, receiver});
    }
    // Holding only stops passes from taking the queue. Releasing schedules a pass at once, since
    // those that came due while held returned without planning another.
    void setHeld(bool held) {
        {
            std::lock_guard lock(mutex_);
            held_ = held;
        }
        if (!held) {
            schedule(0);
        }
    }

private:
    void enqueue(const PendingStartup& startup) {
        {
            std::lock_guard lock(mutex_);
            pending_.append(startup);
        }
        schedule(0);
    }
    void schedule(int delayMs) {
        // Without a main run loop nothing is scheduled, and the start-up stays queued until a
        // later call schedules a pass.
        const auto loop = platform::RunLoop::main();
        if (!loop) {
            return;
        }
        // Posting first makes the timer start on the main loop's thread, whichever thread asked.
        // The weak pointer lets this object be destroyed while a pass is pending, and it requires
        // that the object is owned by a shared_ptr; otherwise no pass ever runs.
        loop->post([weak = weak_from_this(), delayMs] {
            QTimer::singleShot(delayMs, [weak] {
                if (const auto self = weak.lock()) {
                    self->runPending();
                }
            });
        });
    }
    void runPending() {
        // Each request schedules a pass of its own, so a pass may find the queue already emptied
        // by an earlier one and then does nothing.
        QList<PendingStartup> pending;
        {
            std::lock_guard lock(mutex_);
            if (held_) {
                return;
            }
            pending.swap(pending_);
        }
        bool left = false;
        for (const PendingStartup& p : std::as_const(pending)) {
            if (!p.run()) {
                std::lock_guard lock(mutex_);
                pending_.append(p);
                left = true;
            }
        }
        // One retry covers all the failures of this pass, so three failed start-ups lead to a
        // single new pass after 100 ms.
        if (left) {
            schedule(kRetryMs);
        }
    }

    std::mutex mutex_;
    bool held_ = false;
    QList<PendingStartup> pending_;
};

} // namespace tavmesh::test
