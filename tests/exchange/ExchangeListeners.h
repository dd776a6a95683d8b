#pragma once

#include "exchange/ExchangeReceiverListener.h"
#include "exchange/ExchangeSender.h"
#include "exchange/ExchangeSenderListener.h"
#include "exchange/ExchangeSession.h"
#include "exchange/MetadataList.h"
#include "platform/runloop/Thread.h"
#include "tests/support/EventLoopWait.h"

#include <QCoreApplication>
#include <QStringList>
#include <QThread>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>

namespace tavmesh::test {

// What a listener was told, in order, as words: "accepted", "sent 3", "completed", ... Each entry
// also notes whether it came on the main thread.
class EventLog {
public:
    void add(const QString& event) {
        std::lock_guard lock(mutex_);
        events_.append(event);
        if (QThread::currentThread() != mainThread()) {
            offMain_ = true;
        }
    }
    QStringList events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    bool contains(const QString& event) const { return events().contains(event); }
    bool offMain() const {
        std::lock_guard lock(mutex_);
        return offMain_;
    }

private:
    static QThread* mainThread();
    mutable std::mutex mutex_;
    QStringList events_;
    bool offMain_ = false;
};

inline QThread* EventLog::mainThread() {
    return QCoreApplication::instance()->thread();
}

// Records every call; `onBlockSent` runs inside that call (on the main thread) when set.
class RecordingExchangeSender : public ExchangeSenderListener {
public:
    using Hook = std::function<void(const std::shared_ptr<ExchangeSessionMutable>&)>;

    void exchangeSndAborted(const std::shared_ptr<ExchangeSessionMutable>&) override {
        log.add(QStringLiteral("aborted"));
    }
    void exchangeRefused(const std::shared_ptr<ExchangeSessionMutable>&) override {
        log.add(QStringLiteral("refused"));
    }
    void exchangeAccepted(const std::shared_ptr<ExchangeSessionMutable>&) override {
        log.add(QStringLiteral("accepted"));
    }
    void exchangeSndInterrupted(const std::shared_ptr<ExchangeSessionMutable>&) override {
        log.add(QStringLiteral("interrupted"));
    }
    void exchangeBlockSent(const std::shared_ptr<ExchangeSessionMutable>& session) override {
        log.add(QStringLiteral("sent %1").arg(session->lastBlock()));
        if (onBlockSent) {
            onBlockSent(session);
        }
    }
    void exchangeSndCompleted(const std::shared_ptr<ExchangeSessionMutable>&) override {
        log.add(QStringLiteral("completed"));
    }

    EventLog log;
    Hook onBlockSent;
};

// Records every call; `accept` decides offers when set (it runs on the delivering thread).
class RecordingExchangeReceiver : public ExchangeReceiverListener {
public:
    void exchangeRcvAborted(const std::shared_ptr<ExchangeSessionMutable>& session) override {
        log.add(session ? QStringLiteral("aborted") : QStringLiteral("aborted unknown"));
    }
    std::optional<bool> exchangeDoAccept(const std::shared_ptr<ExchangeSessionMutable>& session) override {
        offered = session;
        return accept ? std::optional<bool>(accept(session)) : std::nullopt;
    }
    void exchangeBlockReceived(const std::shared_ptr<ExchangeSessionMutable>& session) override {
        // Posted without waiting: the session may be further on by now.
        (void)session;
        log.add(QStringLiteral("received"));
    }
    void exchangeRcvCompleted(const std::shared_ptr<ExchangeSessionMutable>&) override {
        log.add(QStringLiteral("completed"));
    }
    void exchangeRcvInterrupted(const std::shared_ptr<ExchangeSessionMutable>&) override {
        log.add(QStringLiteral("interrupted"));
    }

    EventLog log;
    std::function<bool(const std::shared_ptr<ExchangeSessionMutable>&)> accept;
    std::shared_ptr<ExchangeSessionMutable> offered;
};

// Runs `sendFile` on a thread of its own while the calling (main) thread serves its loop, as an
// application would; its result.
inline bool sendOnThread(ExchangeSender& sender, const QString& path,
                         const std::shared_ptr<MetadataList>& metadata = nullptr) {
    std::atomic<int> result{-1};
    const auto waiter = platform::RunLoop::current();
    platform::Thread thread(QStringLiteral("ExchangeTestSender"), [&] {
        result = sender.sendFile(path, metadata) ? 1 : 0;
        waiter->wakeUp();
    });
    thread.start();
    EXPECT_TRUE(waitUntil([&] { return result.load() != -1; }, std::chrono::seconds(120)));
    thread.join();
    return result.load() == 1;
}

} // namespace tavmesh::test
