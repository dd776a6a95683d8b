#pragma once

#include "platform/runloop/RunLoop.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace tavmesh::platform {

class TcpSocket;
class TcpSocketEngine;

// The events of a TCP socket, on the loop of the thread that created it (an accepted socket: its
// listening socket's). All optional. `error` is empty for a close without error.
class TcpSocketDelegate {
public:
    virtual ~TcpSocketDelegate() = default;

    virtual void socketDidConnect(TcpSocket& socket, const QString& host, quint16 port) {
        (void)socket;
        (void)host;
        (void)port;
    }
    virtual void socketWillDisconnect(TcpSocket& socket, const QString& error) {
        (void)socket;
        (void)error;
    }
    virtual void socketDidDisconnect(TcpSocket& socket) { (void)socket; }
    // The accepted socket has the listener's delegate; its socketDidConnect follows at once.
    virtual void socketDidAccept(TcpSocket& listener, const std::shared_ptr<TcpSocket>& accepted) {
        (void)listener;
        (void)accepted;
    }
    // All bytes of the write with this tag have gone to the system.
    virtual void socketDidWrite(TcpSocket& socket, qint64 tag) {
        (void)socket;
        (void)tag;
    }
    // Exactly the bytes one readData asked for.
    virtual void socketDidRead(TcpSocket& socket, const QByteArray& data, qint64 tag) {
        (void)socket;
        (void)data;
        (void)tag;
    }
};

// An asynchronous TCP socket driven by the run loop of the thread that created it, with tagged
// writes and exact reads. Either a connecting socket, a listening one, or one a listener accepted.
//
// Threads: the socket belongs to the thread that created it (or its listener's); its events come
// there. `write`, `readData` and `disconnect` may be called from any thread: from elsewhere they are
// posted to that thread and run when it serves its loop. `connectToHost` and `listen` run on the
// owning thread only (elsewhere they answer false). The accessors may be called from any thread.
// Locks: one leaf mutex for the peer's address, never held while the delegate runs.
//
// The delegate is held weakly: once it is gone or cleared, no event reaches it. Dropping the last
// reference closes the socket; its Qt objects are deleted on their own thread, or with the thread
// when it has ended first (later calls then do nothing).
class TcpSocket : public std::enable_shared_from_this<TcpSocket> {
public:
    // A socket of the calling thread; null without an application object.
    static std::shared_ptr<TcpSocket> create(std::weak_ptr<TcpSocketDelegate> delegate);
    ~TcpSocket();
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    void setDelegate(std::weak_ptr<TcpSocketDelegate> delegate);
    void clearDelegate() { setDelegate({}); }

    // Starts connecting to an IP address (no names); the outcome comes as socketDidConnect, or as
    // socketWillDisconnect and socketDidDisconnect (also when `timeout` passes first). False when it
    // cannot even start (not an address, already in use).
    bool connectToHost(const QString& host, quint16 port, std::chrono::milliseconds timeout);
    // Listens on every interface; port 0 lets the system choose. False when it cannot.
    bool listen(quint16 port);
    // Reading stops taking bytes from the system once this many are held, until they are read.
    void setReadBufferLimit(qint64 bytes);

    void write(const QByteArray& data, qint64 tag);
    // Asks for exactly `length` bytes; requests are served in order.
    void readData(qint64 length, qint64 tag);
    // Closes at once; bytes not yet handed to the system are dropped.
    void disconnect();

    // False also once the socket's thread has ended.
    bool isConnected() const { return connected_.load() && !loop_->hasEnded(); }
    bool isListening() const { return listening_.load(); }
    quint16 localPort() const { return localPort_.load(); }
    QString connectedHost() const;
    quint16 connectedPort() const;
    qint64 userData() const { return userData_.load(); }
    void setUserData(qint64 value) { userData_.store(value); }
    QString description() const;
    const std::shared_ptr<RunLoop>& runLoop() const { return loop_; }
    bool isOnOwnThread() const;

private:
    friend class TcpSocketEngine;
    TcpSocket() = default;
    std::shared_ptr<TcpSocketDelegate> delegate() const;
    void notePeer(const QString& host, quint16 port);

    // Runs a function on the socket's thread: at once when called there, else posted (dropped once
    // the thread has ended, when the engine went with the thread).
    void onOwnThread(std::function<void(TcpSocketEngine&)> fn);

    std::shared_ptr<RunLoop> loop_;
    // Lives on loop_'s thread, a child of that loop's context (so it goes when the thread ends);
    // touched only there.
    TcpSocketEngine* engine_ = nullptr;
    mutable std::mutex mutex_;
    std::weak_ptr<TcpSocketDelegate> delegate_;
    QString peerHost_;
    quint16 peerPort_ = 0;
    std::atomic<bool> connected_{false};
    std::atomic<bool> listening_{false};
    std::atomic<quint16> localPort_{0};
    std::atomic<qint64> userData_{0};
};

} // namespace tavmesh::platform
