#pragma once

#include "communication/MessageCallback.h"
#include "communication/ProxyConnection.h"
#include "platform/runloop/RunLoop.h"
#include "tests/server/ProxyServerFixture.h"
#include "tests/support/FakeAuthentication.h"

#include <QThread>
#include <mutex>

namespace tavmesh::test {

// What the long poll hands one receiver: messages with the thread they came on, and statuses.
class RecordingCallback : public MessageCallback {
public:
    bool receivedMessage(const std::shared_ptr<MessageCallbackData>& data) override {
        std::lock_guard lock(mutex_);
        ids_.append(data->msg() ? data->msg()->msgID() : QStringLiteral("?"));
        threads_.append(QThread::currentThread()->objectName());
        return true;
    }
    bool newStatus(std::optional<int> status) override {
        std::lock_guard lock(mutex_);
        statuses_.append(status.value_or(0));
        onMainThread_ = onMainThread_ && platform::RunLoop::main()->isCurrent();
        return true;
    }
    using MessageCallback::newStatus;

    QStringList ids() const {
        std::lock_guard lock(mutex_);
        return ids_;
    }
    QStringList threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }
    QList<int> statuses() const {
        std::lock_guard lock(mutex_);
        return statuses_;
    }
    bool statusesOnMainThread() const {
        std::lock_guard lock(mutex_);
        return onMainThread_;
    }

private:
    mutable std::mutex mutex_;
    QStringList ids_;
    QStringList threads_;
    QList<int> statuses_;
    bool onMainThread_ = true;
};

// The proxy servlet in-process and the middleware's long poll against it, logged in as one session.
class ProxyClientFixture : public ProxyServerFixture {
protected:
    void SetUp() override {
        idleTimeout_ = ProxyConnection::pollIdleTimeout();
        session_ = newSessionForClient();
        auth_ = FakeAuthentication::install([this](const QString&) { return session(); });
    }
    void TearDown() override {
        ProxyConnection::terminateInstance();
        // Process-wide: a test that shortens it does not shorten the next tests' polls.
        ProxyConnection::setPollIdleTimeout(idleTimeout_);
        ProxyServerFixture::TearDown();
    }
    QString newSessionForClient() { return server::SessionAuthority::create(fixture_.config().dataDir)->issue("alice"); }
    QString session() {
        std::lock_guard lock(sessionMutex_);
        return session_;
    }

    // Registers a callback for the address as the proxy plug-in does: "StartReceiverMux", then the poll.
    std::shared_ptr<RecordingCallback> receive(const QString& address, bool* registered = nullptr) {
        auto callback = std::make_shared<RecordingCallback>();
        const QString key = startReceiver(session(), address);
        const bool ok = ProxyConnection::instance(url())->addReceiverCallbackTo(address, callback, key);
        if (registered) {
            *registered = ok;
        } else {
            EXPECT_TRUE(ok);
        }
        callbacks_.append(callback);
        return callback;
    }
    // A relay connection of another session to the addresses, and a message through it.
    void relay(const QStringList& destinations, const QString& id) {
        if (sender_.isEmpty()) {
            sender_ = newSession();
        }
        const QString connection = openConnection(sender_, kSource, destinations);
        EXPECT_EQ(sendData(sender_, connection, endpointMessage(kSource, id)), "0");
    }

    std::chrono::milliseconds idleTimeout_{};
    std::mutex sessionMutex_;
    QString session_;
    QString sender_;
    std::shared_ptr<FakeAuthentication> auth_;
    QList<std::shared_ptr<RecordingCallback>> callbacks_;
};

} // namespace tavmesh::test
