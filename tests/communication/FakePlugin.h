#pragma once

#include "communication/CommStatus.h"
#include "communication/PluginInterface.h"
#include "communication/PluginRegistry.h"
#include "communication/TavConnection.h"
#include "core/CommunicationMode.h"

#include <QList>
#include <functional>
#include <mutex>

namespace tavmesh::test {

// A transport plug-in whose answers the test sets and which records what it was asked. It can hand
// messages and statuses to the endpoint it started for, as a transport would.
struct FakePlugin : PluginInterface {
    int startSenderStatus = CommStatus::kSuccess;
    int startReceiverStatus = CommStatus::kSuccess;
    int sendStatus = CommStatus::kSuccess;
    int syncResponseStatus = CommStatus::kFailure;
    int addStatus = CommStatus::kSuccess;
    int terminateStatus = CommStatus::kSuccess;
    bool duplex = false;
    bool multicast = true;
    QByteArray syncReply; // null: none
    // Called with each message sent, after it was recorded.
    std::function<void(const QByteArray&)> onSend;
    // Called at a receiver start, before it answers (where a transport would ask its server).
    std::function<void()> onStartReceiver;

    std::mutex mutex;
    std::shared_ptr<TavConnection> connection;
    std::weak_ptr<MessageCallback> callback;
    QList<QList<std::shared_ptr<ResolvInfo>>> senderStarts;
    QList<QList<std::shared_ptr<ResolvInfo>>> additions;
    QList<QByteArray> sent;
    QList<QByteArray> syncRequests;
    QList<std::pair<QByteArray, int>> syncResponses;
    int terminated = 0;

    int startSenderForConnection(const std::shared_ptr<TavConnection>& conn,
                                 const QList<std::shared_ptr<ResolvInfo>>& destinations,
                                 const std::shared_ptr<CommunicationOptions>&) override {
        std::lock_guard lock(mutex);
        senderStarts.append(destinations);
        connection = conn;
        if (startSenderStatus == CommStatus::kSuccess) {
            for (const auto& d : destinations) {
                conn->addDestination(d);
            }
        }
        return startSenderStatus;
    }
    int sendData(const QByteArray& data) override {
        {
            std::lock_guard lock(mutex);
            sent.append(data);
        }
        if (onSend) {
            onSend(data);
        }
        return sendStatus;
    }
    QByteArray sendSyncRequest(const QByteArray& data) override {
        std::lock_guard lock(mutex);
        syncRequests.append(data);
        return duplex ? syncReply : QByteArray();
    }
    int sendSyncResponse(const QByteArray& data, int requestID) override {
        std::lock_guard lock(mutex);
        syncResponses.append({data, requestID});
        return syncResponseStatus;
    }
    int terminate() override {
        std::lock_guard lock(mutex);
        ++terminated;
        return terminateStatus;
    }
    int startReceiverForConnection(const std::shared_ptr<TavConnection>& conn, const std::shared_ptr<CommunicationOptions>&,
                                   const std::shared_ptr<MessageCallback>& cb) override {
        {
            std::lock_guard lock(mutex);
            connection = conn;
            callback = cb;
        }
        if (onStartReceiver) {
            onStartReceiver();
        }
        return startReceiverStatus;
    }
    int addMulticastReceiver(const std::shared_ptr<ResolvInfo>& d, const std::shared_ptr<TavConnection>& c,
                             const std::shared_ptr<CommunicationOptions>& o) override {
        return addMulticastReceivers({d}, c, o);
    }
    int addMulticastReceivers(const QList<std::shared_ptr<ResolvInfo>>& d, const std::shared_ptr<TavConnection>&,
                              const std::shared_ptr<CommunicationOptions>&) override {
        std::lock_guard lock(mutex);
        additions.append(d);
        return multicast ? addStatus : CommStatus::kFailure;
    }
    int addUnicastReceiver(const std::shared_ptr<ResolvInfo>& d, const std::shared_ptr<TavConnection>& c,
                           const std::shared_ptr<CommunicationOptions>& o) override {
        return addUnicastReceivers({d}, c, o);
    }
    int addUnicastReceivers(const QList<std::shared_ptr<ResolvInfo>>& d, const std::shared_ptr<TavConnection>&,
                            const std::shared_ptr<CommunicationOptions>&) override {
        std::lock_guard lock(mutex);
        additions.append(d);
        return multicast ? CommStatus::kFailure : addStatus;
    }
    bool isDuplex() const override { return duplex; }
    bool isBlocking() const override { return duplex; }
    bool isMulticast() const override { return multicast; }

    // As the transport would: a message, or a status, to the endpoint.
    void deliver(const std::shared_ptr<NetworkMessage>& message, int reqTag = MessageCallbackData::kNoSocket) {
        if (auto target = callback.lock()) {
            target->receivedMessage(std::make_shared<MessageCallbackData>(message, reqTag));
        }
    }
    void report(std::optional<int> status) {
        if (auto target = callback.lock()) {
            target->newStatus(status, shared_from_this());
        }
    }
};

// Fake plug-ins in place of the transports of digits 1 and 3 while it lives. Each new plug-in is
// handed to `configure` first, then kept in the list of its digit.
class FakeTransports {
public:
    std::function<void(FakePlugin&, int digit)> configure;

    explicit FakeTransports(bool fakeSocket = true) {
        for (int digit : {CommunicationMode::kSocket, CommunicationMode::kProxy}) {
            if (digit == CommunicationMode::kSocket && !fakeSocket) {
                continue;
            }
            previous_.append({digit, PluginRegistry::install(
                                         digit, PluginRegistry::Transport{
                                                    digit == CommunicationMode::kSocket ? QStringLiteral("socket")
                                                                                        : QStringLiteral("proxy"),
                                                    [this, digit] { return make(digit); },
                                                    [this] { ++teardowns_; }})});
        }
    }
    ~FakeTransports() {
        for (const auto& [digit, transport] : previous_) {
            PluginRegistry::install(digit, transport);
        }
        // A record holds its plug-ins and a fake plug-in its record.
        for (const auto& plugins : std::as_const(made_)) {
            for (const auto& plugin : plugins) {
                std::lock_guard lock(plugin->mutex);
                plugin->connection.reset();
            }
        }
    }
    FakeTransports(const FakeTransports&) = delete;
    FakeTransports& operator=(const FakeTransports&) = delete;

    QList<std::shared_ptr<FakePlugin>> made(int digit) {
        std::lock_guard lock(mutex_);
        return made_.value(digit);
    }
    int teardowns() const { return teardowns_; }

private:
    std::shared_ptr<PluginInterface> make(int digit) {
        auto plugin = std::make_shared<FakePlugin>();
        if (configure) {
            configure(*plugin, digit);
        }
        std::lock_guard lock(mutex_);
        made_[digit].append(plugin);
        return plugin;
    }

    std::mutex mutex_;
    QMap<int, QList<std::shared_ptr<FakePlugin>>> made_;
    QList<std::pair<int, std::optional<PluginRegistry::Transport>>> previous_;
    std::atomic<int> teardowns_{0};
};

} // namespace tavmesh::test
