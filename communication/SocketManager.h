#pragma once

#include "communication/MessageCallback.h"
#include "communication/PluginInterface.h"
#include "communication/SocketClient.h"
#include "communication/SocketServer.h"
#include "core/TavLogger.h"

#include <QList>
#include <atomic>
#include <memory>
#include <mutex>

namespace tavmesh {

// The direct TCP transport (mode digit 1): a receiver's plug-in listens on a port the system chooses
// and hands every framed message to its endpoint on the thread that started it; a sender's plug-in
// keeps one connected client per destination and writes every message to each. Duplex and
// blocking: each send waits for its write; a sender with one destination can make synchronous
// requests whose replies come back on the same socket. Unicast only.
//
// Threads: the sockets live on the thread that started the plug-in; sends, requests and replies may
// come from any thread (see SocketClient and SocketServer). Locks: the plug-in's mutex guards its
// state and client list, a leaf: it is never held while a socket is written or a loop served.
class SocketManager : public PluginInterface, public MessageCallback {
public:
    static std::shared_ptr<SocketManager> create();

    int startSenderForConnection(const std::shared_ptr<TavConnection>& connection,
                                 const QList<std::shared_ptr<ResolvInfo>>& destinations,
                                 const std::shared_ptr<CommunicationOptions>& options) override;
    // 0 when at least one destination took the frame.
    int sendData(const QByteArray& data) override;
    // Only a started sender with exactly one destination makes it.
    QByteArray sendSyncRequest(const QByteArray& data) override;
    int sendSyncResponse(const QByteArray& data, int requestID) override;
    int terminate() override;
    int startReceiverForConnection(const std::shared_ptr<TavConnection>& connection,
                                   const std::shared_ptr<CommunicationOptions>& options,
                                   const std::shared_ptr<MessageCallback>& callback) override;
    int addMulticastReceiver(const std::shared_ptr<ResolvInfo>& destination,
                             const std::shared_ptr<TavConnection>& connection,
                             const std::shared_ptr<CommunicationOptions>& options) override;
    int addMulticastReceivers(const QList<std::shared_ptr<ResolvInfo>>& destinations,
                              const std::shared_ptr<TavConnection>& connection,
                              const std::shared_ptr<CommunicationOptions>& options) override;
    // Connects to the first of the destination's addresses that accepts.
    int addUnicastReceiver(const std::shared_ptr<ResolvInfo>& destination,
                           const std::shared_ptr<TavConnection>& connection,
                           const std::shared_ptr<CommunicationOptions>& options) override;
    // The greatest status of the destinations, from -5: 0 when at least one is connected or was held.
    int addUnicastReceivers(const QList<std::shared_ptr<ResolvInfo>>& destinations,
                            const std::shared_ptr<TavConnection>& connection,
                            const std::shared_ptr<CommunicationOptions>& options) override;
    bool isDuplex() const override { return true; }
    bool isBlocking() const override { return true; }
    bool isMulticast() const override { return false; }

    int stopSender();
    int stopReceiver();
    // The port the receiver listens on; 0 until the first receiver start.
    int socketPort() const { return socketPort_.load(); }

    // Passed on to the receiving endpoint, on the calling thread.
    bool receivedMessage(const std::shared_ptr<MessageCallbackData>& data) override;
    bool newStatus(std::optional<int> status) override;
    using MessageCallback::newStatus;

    // Made only by create().
    SocketManager();

private:
    std::shared_ptr<MessageCallback> endpoint() const;
    QList<std::shared_ptr<SocketClient>> clients() const;

    std::shared_ptr<TavLogger> log_;
    mutable std::mutex mutex_;
    std::weak_ptr<MessageCallback> receiverCallback_;
    std::atomic<int> socketPort_{0};
    std::atomic<bool> receiverStarted_{false};
    std::shared_ptr<SocketServer> serverHandler_;
    std::atomic<bool> senderStarted_{false};
    std::optional<QList<std::shared_ptr<SocketClient>>> clientHandlers_;
};

} // namespace tavmesh
