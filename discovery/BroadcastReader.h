#pragma once

#include "core/LoggableObject.h"
#include "discovery/BroadcastReaderMessage.h"
#include "discovery/FragmentManager.h"
#include "discovery/NetDiscoveryProtocol.h"
#include "platform/net/UdpSocket.h"

#include <QString>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

namespace tavmesh {

namespace platform {
class Thread;
}

// The local-network transport: a thread of its own, "broadcast reader", owns the UDP socket on
// the discovery port and does all sending and receiving there. Whole messages of a known kind from
// other devices reach the delegate on the main thread; send statuses reach it on the reader
// thread, inside sendMessage().
//
// Threads: start(), terminate() and performSendMessage() from the owner's thread; sendMessage()
// and the socket's callbacks on the reader thread. Dropping the reader joins its thread (at most
// the send or callback under way). Locks: the delegate mutex, a leaf; the fragment manager's
// mutex, a leaf.
class BroadcastReader : public LoggableObject, public platform::UdpSocketDelegate {
public:
    static constexpr quint16 kDefaultPort = 9240;
    static constexpr long kTag = 0;
    // Longest wait of performSendMessage() (the first send may make the network monitor, whose
    // probe takes up to 3 s).
    static constexpr std::chrono::seconds kSendWait{10};

    // The UDP port the readers made from now on use, to send and to receive; a setting, so that
    // tests and programs sharing a machine keep apart.
    static quint16 port();
    static void setPort(quint16 port);

    // Not started.
    explicit BroadcastReader(const QString& instanceID);
    ~BroadcastReader() override;

    std::shared_ptr<NetDiscoveryProtocol> delegate() const;
    void setDelegate(const std::weak_ptr<NetDiscoveryProtocol>& delegate);

    // Starts the reader thread once.
    void start();
    // Closes the socket and stops the thread, both on the reader thread.
    void terminate();
    // Whether the reader thread runs (started, and neither ended nor terminated).
    bool isRunning() const;

    // On the reader thread: sends the message and reports its status to the delegate.
    void sendMessage(const std::shared_ptr<BroadcastReaderMessage>& message);
    // From another thread: runs sendMessage() on the reader thread and waits for it, at most
    // kSendWait; false at once when the reader thread does not run, false when the wait ran out.
    bool performSendMessage(const std::shared_ptr<BroadcastReaderMessage>& message);

    bool onUdpSocketDidReceiveData(platform::UdpSocket& socket, const QByteArray& data, long tag,
                                   const QString& host, quint16 port) override;

    const QString& instanceID() const { return instanceID_; }

private:
    void main();
    bool startBroadcastSocket();
    bool sendTo(const QByteArray& bytes, const QString& destination);
    void closeSocket();

    // Reader thread only.
    std::unique_ptr<platform::UdpSocket> broadcastSocket;
    quint16 socketPort_ = kDefaultPort;
    const std::shared_ptr<FragmentManager> fragManager;
    const QString instanceID_;
    mutable std::mutex delegateMutex_;
    std::weak_ptr<NetDiscoveryProtocol> delegate_;
    std::atomic<bool> terminated_{false};

    // Last: joined before the rest goes.
    std::unique_ptr<platform::Thread> thread_;
};

} // namespace tavmesh
