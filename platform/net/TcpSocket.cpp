#include "platform/net/TcpSocket.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <cerrno>
#include <deque>
#include <sys/socket.h>

namespace tavmesh::platform {

// The Qt side of one TcpSocket: lives on the socket's thread and is only touched there.
class TcpSocketEngine : public QObject {
public:
    TcpSocketEngine(std::weak_ptr<TcpSocket> owner, QObject* parent) : QObject(parent), owner_(std::move(owner)) {}

    void adopt(QTcpSocket* socket);
    bool connectToHost(const QString& host, quint16 port, std::chrono::milliseconds timeout);
    bool listen(quint16 port);
    void setReadBufferLimit(qint64 bytes);
    void write(const QByteArray& data, qint64 tag);
    void readData(qint64 length, qint64 tag);
    void disconnect();

private:
    struct PendingRead {
        qint64 length;
        qint64 tag;
    };
    struct PendingWrite {
        qint64 end; // the count of bytes written once this write is through
        qint64 tag;
    };

    template <class Event> void dispatch(Event&& event) {
        auto owner = owner_.lock();
        if (!owner) {
            return;
        }
        if (auto delegate = owner->delegate()) {
            event(*delegate, *owner);
        }
    }
    void wire();
    void onConnected();
    void noDelay();
    void onBytesWritten(qint64 count);
    // What the system takes of the bytes at once, without waiting; 0 also on an error.
    qint64 sendNow(const QByteArray& data);
    void onError(QAbstractSocket::SocketError error);
    void onClosed();
    void onNewConnection();
    void pump();
    void schedulePump();

    std::weak_ptr<TcpSocket> owner_;
    QTcpSocket* socket_ = nullptr;
    QTcpServer* server_ = nullptr;
    QTimer* connectTimer_ = nullptr;
    qint64 readBufferLimit_ = 0;
    std::deque<PendingRead> reads_;
    std::deque<PendingWrite> writes_;
    qint64 queuedBytes_ = 0;
    qint64 writtenBytes_ = 0;
    bool pumping_ = false;
    bool pumpScheduled_ = false;
    bool willCloseReported_ = false;
    bool closeReported_ = false;
};

void TcpSocketEngine::adopt(QTcpSocket* socket) {
    socket_ = socket;
    socket_->setParent(this);
    noDelay();
    if (readBufferLimit_ > 0) {
        socket_->setReadBufferSize(readBufferLimit_);
    }
    wire();
}

void TcpSocketEngine::wire() {
    QObject::connect(socket_, &QTcpSocket::connected, this, [this] { onConnected(); });
    QObject::connect(socket_, &QTcpSocket::readyRead, this, [this] { pump(); });
    QObject::connect(socket_, &QTcpSocket::bytesWritten, this, [this](qint64 n) { onBytesWritten(n); });
    QObject::connect(socket_, &QTcpSocket::errorOccurred, this,
                     [this](QAbstractSocket::SocketError e) { onError(e); });
    QObject::connect(socket_, &QTcpSocket::disconnected, this, [this] { onClosed(); });
    // A failed connect reports no `disconnected`; its error may be emitted after the state change, so
    // the close is looked at once the error had its turn.
    QObject::connect(
        socket_, &QTcpSocket::stateChanged, this,
        [this](QAbstractSocket::SocketState state) {
            if (state == QAbstractSocket::UnconnectedState) {
                onClosed();
            }
        },
        Qt::QueuedConnection);
}

bool TcpSocketEngine::connectToHost(const QString& host, quint16 port, std::chrono::milliseconds timeout) {
    // Only an address: a name would be looked up, and what is connected to comes from peers.
    const QHostAddress address(host);
    if (socket_ != nullptr || server_ != nullptr || address.isNull() || port == 0) {
        return false;
    }
    adopt(new QTcpSocket);
    connectTimer_ = new QTimer(this);
    connectTimer_->setSingleShot(true);
    QObject::connect(connectTimer_, &QTimer::timeout, this, [this] {
        if (socket_ != nullptr && socket_->state() != QAbstractSocket::ConnectedState) {
            if (!willCloseReported_) {
                willCloseReported_ = true;
                dispatch([](TcpSocketDelegate& d, TcpSocket& s) {
                    d.socketWillDisconnect(s, QStringLiteral("connection timed out"));
                });
            }
            socket_->abort();
            onClosed();
        }
    });
    connectTimer_->start(timeout);
    socket_->connectToHost(address, port);
    return true;
}

bool TcpSocketEngine::listen(quint16 port) {
    if (socket_ != nullptr || server_ != nullptr) {
        return false;
    }
    server_ = new QTcpServer(this);
    if (!server_->listen(QHostAddress::Any, port)) {
        delete server_;
        server_ = nullptr;
        return false;
    }
    QObject::connect(server_, &QTcpServer::newConnection, this, [this] { onNewConnection(); });
    if (auto owner = owner_.lock()) {
        owner->localPort_ = server_->serverPort();
        owner->listening_ = true;
    }
    return true;
}

void TcpSocketEngine::setReadBufferLimit(qint64 bytes) {
    readBufferLimit_ = bytes;
    if (socket_ != nullptr) {
        socket_->setReadBufferSize(bytes);
    }
}

void TcpSocketEngine::write(const QByteArray& data, qint64 tag) {
    if (socket_ == nullptr || socket_->state() != QAbstractSocket::ConnectedState) {
        return; // a closed socket writes nothing; its writers heard of the close
    }
    queuedBytes_ += data.size();
    writes_.push_back({queuedBytes_, tag});
    if (data.isEmpty()) {
        onBytesWritten(0);
        return;
    }
    // While nothing waits in Qt's buffer the bytes go straight to the system: Qt's own write turns
    // its write notifier on and off again for each one, two wake-ups of this thread's loop per
    // message. What the system does not take at once (or refuses) goes the Qt way after it, which
    // also reports an error.
    qint64 sent = 0;
    if (socket_->bytesToWrite() == 0) {
        sent = sendNow(data);
        if (sent > 0) {
            onBytesWritten(sent);
        }
        if (sent == data.size()) {
            return;
        }
    }
    socket_->write(sent == 0 ? data : data.sliced(sent));
    // Handed to the system now rather than on the next pass of the loop; a write that does not go
    // through at once is finished by the loop.
    socket_->flush();
}

qint64 TcpSocketEngine::sendNow(const QByteArray& data) {
    const auto fd = int(socket_->socketDescriptor());
    if (fd < 0) {
        return 0;
    }
    for (;;) {
        const ssize_t put = ::send(fd, data.constData(), size_t(data.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put >= 0) {
            return qint64(put);
        }
        if (errno != EINTR) {
            return 0;
        }
    }
}

void TcpSocketEngine::readData(qint64 length, qint64 tag) {
    reads_.push_back({length, tag});
    // Bytes already held raise no further readyRead: they are looked at now (a running pump does it
    // before it returns).
    pump();
}

void TcpSocketEngine::disconnect() {
    if (connectTimer_ != nullptr) {
        connectTimer_->stop();
    }
    if (server_ != nullptr) {
        server_->close();
        if (auto owner = owner_.lock()) {
            owner->listening_ = false;
        }
    }
    if (socket_ != nullptr) {
        socket_->abort();
        onClosed();
    }
}

// Each message goes out in one write when it is sent: waiting to fill a segment only adds the
// peer's delayed acknowledgement to small messages such as voice frames.
void TcpSocketEngine::noDelay() {
    socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
}

void TcpSocketEngine::onConnected() {
    if (connectTimer_ != nullptr) {
        connectTimer_->stop();
    }
    noDelay();
    const QString host = socket_->peerAddress().toString();
    const quint16 port = socket_->peerPort();
    if (auto owner = owner_.lock()) {
        owner->notePeer(host, port);
        owner->localPort_ = socket_->localPort();
        owner->connected_ = true;
    }
    dispatch([&](TcpSocketDelegate& d, TcpSocket& s) { d.socketDidConnect(s, host, port); });
    schedulePump();
}

void TcpSocketEngine::onBytesWritten(qint64 count) {
    writtenBytes_ += count;
    while (!writes_.empty() && writes_.front().end <= writtenBytes_) {
        const qint64 tag = writes_.front().tag;
        writes_.pop_front();
        dispatch([tag](TcpSocketDelegate& d, TcpSocket& s) { d.socketDidWrite(s, tag); });
    }
}

void TcpSocketEngine::onError(QAbstractSocket::SocketError error) {
    if (willCloseReported_ || closeReported_) {
        return;
    }
    willCloseReported_ = true;
    // A peer that closes its end is the ordinary end of a connection, not an error.
    const QString text =
        error == QAbstractSocket::RemoteHostClosedError ? QString() : socket_->errorString();
    dispatch([&](TcpSocketDelegate& d, TcpSocket& s) { d.socketWillDisconnect(s, text); });
    if (socket_->state() == QAbstractSocket::UnconnectedState) {
        onClosed();
    }
}

void TcpSocketEngine::onClosed() {
    if (closeReported_) {
        return;
    }
    if (socket_->state() != QAbstractSocket::UnconnectedState) {
        return; // still closing: `disconnected` follows
    }
    closeReported_ = true;
    if (connectTimer_ != nullptr) {
        connectTimer_->stop();
    }
    reads_.clear();
    writes_.clear();
    if (auto owner = owner_.lock()) {
        owner->connected_ = false;
    }
    if (!willCloseReported_) {
        willCloseReported_ = true;
        dispatch([](TcpSocketDelegate& d, TcpSocket& s) { d.socketWillDisconnect(s, QString()); });
    }
    dispatch([](TcpSocketDelegate& d, TcpSocket& s) { d.socketDidDisconnect(s); });
}

void TcpSocketEngine::onNewConnection() {
    auto owner = owner_.lock();
    while (server_ != nullptr && server_->hasPendingConnections()) {
        QTcpSocket* incoming = server_->nextPendingConnection();
        if (!owner) {
            delete incoming;
            continue;
        }
        std::shared_ptr<TcpSocket> accepted(new TcpSocket);
        accepted->loop_ = owner->loop_;
        accepted->delegate_ = owner->delegate_;
        accepted->engine_ = new TcpSocketEngine(accepted, parent());
        accepted->engine_->readBufferLimit_ = readBufferLimit_;
        accepted->engine_->adopt(incoming);
        const QString host = incoming->peerAddress().toString();
        const quint16 port = incoming->peerPort();
        accepted->notePeer(host, port);
        accepted->localPort_ = incoming->localPort();
        accepted->connected_ = incoming->state() == QAbstractSocket::ConnectedState;
        dispatch([&](TcpSocketDelegate& d, TcpSocket& s) { d.socketDidAccept(s, accepted); });
        if (auto delegate = accepted->delegate()) {
            delegate->socketDidConnect(*accepted, host, port);
        }
        accepted->engine_->schedulePump();
    }
}

void TcpSocketEngine::schedulePump() {
    if (pumping_ || pumpScheduled_) {
        return; // a running pump serves the new request before it returns
    }
    pumpScheduled_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            pumpScheduled_ = false;
            pump();
        },
        Qt::QueuedConnection);
}

void TcpSocketEngine::pump() {
    if (pumping_ || socket_ == nullptr) {
        return;
    }
    pumping_ = true;
    while (!reads_.empty() && socket_->bytesAvailable() >= reads_.front().length) {
        const PendingRead read = reads_.front();
        reads_.pop_front();
        const QByteArray data = socket_->read(read.length);
        dispatch([&](TcpSocketDelegate& d, TcpSocket& s) { d.socketDidRead(s, data, read.tag); });
    }
    pumping_ = false;
}

std::shared_ptr<TcpSocket> TcpSocket::create(std::weak_ptr<TcpSocketDelegate> delegate) {
    std::shared_ptr<RunLoop> loop = RunLoop::current();
    QObject* context = loop ? loop->context() : nullptr;
    if (context == nullptr) {
        return nullptr;
    }
    std::shared_ptr<TcpSocket> socket(new TcpSocket);
    socket->loop_ = std::move(loop);
    socket->delegate_ = std::move(delegate);
    socket->engine_ = new TcpSocketEngine(socket, context);
    return socket;
}

TcpSocket::~TcpSocket() {
    // Never deleted inline: this may run inside one of the engine's own signals. Once the thread has
    // ended the engine went with it and the function is dropped unrun.
    TcpSocketEngine* engine = engine_;
    std::function<void()> dispose = [engine] { engine->deleteLater(); };
    loop_->enqueue(dispose, false);
}

void TcpSocket::onOwnThread(std::function<void(TcpSocketEngine&)> fn) {
    if (isOnOwnThread()) {
        fn(*engine_);
        return;
    }
    TcpSocketEngine* engine = engine_;
    loop_->post([engine, fn = std::move(fn)] { fn(*engine); });
}

void TcpSocket::setDelegate(std::weak_ptr<TcpSocketDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<TcpSocketDelegate> TcpSocket::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

bool TcpSocket::isOnOwnThread() const {
    return loop_->isCurrent();
}

bool TcpSocket::connectToHost(const QString& host, quint16 port, std::chrono::milliseconds timeout) {
    return isOnOwnThread() && engine_->connectToHost(host, port, timeout);
}

bool TcpSocket::listen(quint16 port) {
    return isOnOwnThread() && engine_->listen(port);
}

void TcpSocket::setReadBufferLimit(qint64 bytes) {
    onOwnThread([bytes](TcpSocketEngine& engine) { engine.setReadBufferLimit(bytes); });
}

void TcpSocket::write(const QByteArray& data, qint64 tag) {
    onOwnThread([data, tag](TcpSocketEngine& engine) { engine.write(data, tag); });
}

void TcpSocket::readData(qint64 length, qint64 tag) {
    onOwnThread([length, tag](TcpSocketEngine& engine) { engine.readData(length, tag); });
}

void TcpSocket::disconnect() {
    onOwnThread([](TcpSocketEngine& engine) { engine.disconnect(); });
}

void TcpSocket::notePeer(const QString& host, quint16 port) {
    std::lock_guard lock(mutex_);
    peerHost_ = host;
    peerPort_ = port;
}

QString TcpSocket::connectedHost() const {
    std::lock_guard lock(mutex_);
    return peerHost_;
}

quint16 TcpSocket::connectedPort() const {
    std::lock_guard lock(mutex_);
    return peerPort_;
}

QString TcpSocket::description() const {
    std::lock_guard lock(mutex_);
    return QStringLiteral("TcpSocket %1:%2 local port %3").arg(peerHost_).arg(peerPort_).arg(localPort_.load());
}

} // namespace tavmesh::platform
