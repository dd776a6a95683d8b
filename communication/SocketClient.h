#pragma once

#include "communication/SocketFrameReader.h"
#include "communication/SocketWriteSlots.h"
#include "core/LoggableObject.h"
#include "platform/net/TcpSocket.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <atomic>
#include <memory>
#include <mutex>

namespace tavmesh {

// One connected TCP client of a sending socket plug-in: writes framed messages to one destination and
// reads the replies of synchronous requests on the same socket.
//
// Threads: the socket belongs to the thread that connected it and its events come there.
// `writeData` and `writeSyncData` may be called from any thread: the write is posted to the socket's
// thread, and the caller serves its own loop while it waits (at most SocketWriteSlots::deadline(),
// after which the socket is closed). Locks: the socket mutex and the state map's, both leaves.
class SocketClient : public LoggableObject,
                     public platform::TcpSocketDelegate,
                     public std::enable_shared_from_this<SocketClient> {
public:
    static constexpr int kConnecting = 0;
    static constexpr int kConnected = 1;
    static constexpr int kClosed = 2;
    // How long a connect may take.
    static constexpr std::chrono::milliseconds kConnectTimeout{5000};

    static std::shared_ptr<SocketClient> create();

    // Connects on the calling thread, serving its loop until the socket is connected or closed.
    bool connectToIP(const QString& ip, int port);
    // 0 when the whole frame went out, else -5.
    int writeData(const QByteArray& data);
    // The reply's bytes (the message as it came, not decoded), or a null array.
    QByteArray writeSyncData(const QByteArray& data);
    void disconnect();
    int socketStatus() const { return socketStatus_.load(); }

    void socketDidConnect(platform::TcpSocket& socket, const QString& host, quint16 port) override;
    void socketWillDisconnect(platform::TcpSocket& socket, const QString& error) override;
    void socketDidDisconnect(platform::TcpSocket& socket) override;
    void socketDidWrite(platform::TcpSocket& socket, qint64 tag) override;
    void socketDidRead(platform::TcpSocket& socket, const QByteArray& data, qint64 tag) override;

    // Made only by create().
    SocketClient();

private:
    // Takes the next write tag and records its state (synchronous or plain); nothing without a
    // connected socket.
    std::optional<qint64> createSlotForTag(bool sync, std::shared_ptr<platform::TcpSocket>* socket);
    void removeSlotForTag(qint64 tag) { receivedFlags_.remove(tag); }
    // The final state of the write, closing the socket when the deadline passed first.
    int wait(qint64 tag, const std::shared_ptr<platform::TcpSocket>& socket);
    std::shared_ptr<platform::TcpSocket> socket() const;

    mutable std::mutex socketMutex_;
    std::shared_ptr<platform::TcpSocket> clientSocket_;
    std::atomic<int> socketStatus_{kConnecting};
    // The write states and the replies of synchronous requests (receivedFlags and receivedData).
    SocketWriteSlots receivedFlags_;
    qint32 msgTag_ = 0; // under socketMutex_
    // The socket's thread only: the reply being read, per request tag.
    QHash<qint64, SocketFrameReader> replyReaders_;
};

} // namespace tavmesh
