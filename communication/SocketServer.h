#pragma once

#include "communication/MessageCallback.h"
#include "communication/SocketFrameReader.h"
#include "communication/SocketWriteSlots.h"
#include "core/TavLogger.h"
#include "platform/net/TcpSocket.h"

#include <QHash>
#include <QString>
#include <atomic>
#include <memory>
#include <mutex>

namespace tavmesh {

// The listening side of a receiving socket plug-in: accepts connections, reads framed messages from
// each and hands them to its callback at once on its own thread, one at a time; writes the replies of
// synchronous requests back on the socket a request came on.
//
// Threads: the listening socket and every accepted one belong to the thread that started the server;
// received messages are delivered there. `writeSyncResponse` may be called from any thread (the write
// is posted to the server's thread; the caller serves its own loop while it waits, at most
// SocketWriteSlots::deadline()). Locks: the accepted-socket map's mutex and the reply states', leaves.
class SocketServer : public platform::TcpSocketDelegate, public std::enable_shared_from_this<SocketServer> {
public:
    static constexpr int kStateClosed = -11;
    static constexpr int kStateListening = 0;

    static std::shared_ptr<SocketServer> create();

    // Listens on the calling thread; 0 lets the system choose. The port, or -1.
    int startServerOnPort(int port);
    // 0 when the reply went out on the socket with that id, else -5.
    int writeSyncResponse(const QByteArray& data, int socketID);
    void disconnect();

    void setCallback(std::weak_ptr<MessageCallback> callback);
    // The loop of the thread that started the receiver; recorded, delivery does not use it.
    std::shared_ptr<platform::RunLoop> callbackThread() const;
    void setCallbackThread(std::shared_ptr<platform::RunLoop> loop);
    int connectionID() const { return connectionID_.load(); }
    void setConnectionID(int connectionID) { connectionID_.store(connectionID); }

    void callbackCaller(const std::shared_ptr<MessageCallbackData>& data);
    void callbackDispatcherConnectionStatus();

    void socketDidAccept(platform::TcpSocket& listener, const std::shared_ptr<platform::TcpSocket>& accepted) override;
    void socketDidConnect(platform::TcpSocket& socket, const QString& host, quint16 port) override;
    void socketWillDisconnect(platform::TcpSocket& socket, const QString& error) override;
    void socketDidDisconnect(platform::TcpSocket& socket) override;
    void socketDidWrite(platform::TcpSocket& socket, qint64 tag) override;
    void socketDidRead(platform::TcpSocket& socket, const QByteArray& data, qint64 tag) override;

    // Made only by create().
    SocketServer();

private:
    static qint64 nextReplyTag();
    std::shared_ptr<platform::TcpSocket> acceptedSocket(int socketID) const;
    bool isAccepted(int socketID) const;

    std::shared_ptr<TavLogger> log_;
    std::shared_ptr<platform::TcpSocket> serverSocket_;
    mutable std::mutex acceptedMutex_;
    QHash<QString, std::shared_ptr<platform::TcpSocket>> acceptedSockets_;
    qint64 nextSocketID_ = 0; // under acceptedMutex_
    mutable std::mutex callbackMutex_;
    std::weak_ptr<MessageCallback> callback_;
    SocketWriteSlots receivedFlags_;
    std::shared_ptr<platform::RunLoop> callbackThread_; // under callbackMutex_
    std::atomic<int> connectionID_{0};
    std::atomic<int> state_{kStateClosed};
    // The server's thread only: the frame being read, per socket id.
    QHash<qint64, SocketFrameReader> readers_;
};

} // namespace tavmesh
