/*
 * Listens for connections and reads framed messages from them, with a number per accepted socket
 * linking the parts. The accept event stores the socket under its number, the connect event sets
 * up a reader and asks for the first bytes, and read events drive that reader until a message goes
 * to the callback together with the number. A reply is sent by giving that number to
 * writeSyncResponse(), which waits until the write event or a close settles it.
 */
#include "communication/SocketServer.h"

#include "communication/LengthFraming.h"

#include <limits>

namespace tavmesh {

namespace {

constexpr auto kClassName = "SocketServer";
constexpr auto kStartFunction = "-[SocketServer startServerOnPort:]";
constexpr auto kReplyFunction = "-[SocketServer writeSyncResponse:forSocketID:]";
constexpr auto kDidAcceptFunction = "-[SocketServer socketDidAccept:]";
constexpr auto kDidConnectFunction = "-[SocketServer socketDidConnect:]";
constexpr auto kWillDisconnectFunction = "-[SocketServer socketWillDisconnect:]";
constexpr auto kDidDisconnectFunction = "-[SocketServer socketDidDisconnect:]";

// Reply tags of every server of the process.
std::atomic<qint64> replyTagCounter{0};

} // namespace

std::shared_ptr<SocketServer> SocketServer::create() {
    return std::make_shared<SocketServer>();
}

SocketServer::SocketServer() : log_(TavLogger::getLogFor(QLatin1String(kClassName))) {}

// Returns the old value and moves the counter on: 7 is returned and 8 left behind, while
// 2147483647 is followed by 0. When another thread changed the counter in between, the exchange
// fails, reloads tag and the next value is computed again.
qint64 SocketServer::nextReplyTag() {
    qint64 tag = replyTagCounter.load();
    qint64 next;
    do {
        next = tag == std::numeric_limits<qint32>::max() ? 0 : tag + 1;
    } while (!replyTagCounter.compare_exchange_weak(tag, next));
    return tag;
}

int SocketServer::startServerOnPort(int port) {
    auto socket = platform::TcpSocket::create(weak_from_this());
    const bool listening = socket && port >= 0 && port <= std::numeric_limits<quint16>::max() &&
                           socket->listen(quint16(port));
    if (!listening) {
        log_->errorMessage(QStringLiteral("Error opening tcp socket on port %1").arg(port), kStartFunction);
        return -1;
    }
    // A body is read in one piece, so the buffer must hold the longest one that SocketFrameReader
    // accepts.
    socket->setReadBufferLimit(LengthFraming::kLengthSize + LengthFraming::kMaxFrameLength);
    serverSocket_ = socket;
    // Read back from the socket, since a request for port 0 leaves the choice to the system.
    const int listened = socket->localPort();
    log_->debugMessage(QStringLiteral("Successfully opened socket on port %1").arg(listened), kStartFunction);
    state_ = kStateListening;
    return listened;
}

std::shared_ptr<platform::TcpSocket> SocketServer::acceptedSocket(int socketID) const {
    std::lock_guard lock(acceptedMutex_);
    return acceptedSockets_.value(QString::number(socketID));
}

bool SocketServer::isAccepted(int socketID) const {
    std::lock_guard lock(acceptedMutex_);
    return acceptedSockets_.contains(QString::number(socketID));
}

int SocketServer::writeSyncResponse(const QByteArray& data, int socketID) {
    const auto socket = acceptedSocket(socketID);
    if (!socket) {
        return -5;
    }
    const qint64 tag = nextReplyTag();
    // Made before the write is posted, so that the write event finds it. The owner number lets a
    // close fail the replies of this socket and no others.
    receivedFlags_.create(tag, SocketWriteSlots::kWaiting, socketID);
    socket->write(LengthFraming::frame(data), tag);
    // The accepted map is asked as well, because the socket may close between the lookup above and
    // the creation of the slot: failOwner() has then already run and can no longer settle this
    // one.
    const std::optional<int> final = receivedFlags_.wait(
        tag, [this, socketID, &socket] { return !isAccepted(socketID) || socket->runLoop()->hasEnded(); });
    if (!final) {
        log_->errorMessage(QStringLiteral("No answer within %1 ms: closing the socket")
                               .arg(SocketWriteSlots::deadline().count()),
                           kReplyFunction);
        socket->disconnect();
    }
    receivedFlags_.remove(tag);
    // After a timeout final is empty and compares unequal to kDone, which gives -5 too.
    return final == SocketWriteSlots::kDone ? 0 : -5;
}

void SocketServer::disconnect() {
    if (serverSocket_) {
        serverSocket_->clearDelegate();
        serverSocket_->disconnect();
        serverSocket_.reset();
    }
    // The sockets are taken out under the lock and closed outside it. With the map empty, a reply
    // that creates its slot after failAll() still ends, through the isAccepted() check in its
    // wait.
    QHash<QString, std::shared_ptr<platform::TcpSocket>> accepted;
    {
        std::lock_guard lock(acceptedMutex_);
        accepted.swap(acceptedSockets_);
    }
    for (const auto& socket : accepted) {
        socket->clearDelegate();
        socket->disconnect();
    }
    // Without delegates no close event comes: waiting replies are told here.
    receivedFlags_.failAll();
    state_ = kStateClosed;
}

void SocketServer::setCallback(std::weak_ptr<MessageCallback> callback) {
    std::lock_guard lock(callbackMutex_);
    callback_ = std::move(callback);
}

std::shared_ptr<platform::RunLoop> SocketServer::callbackThread() const {
    std::lock_guard lock(callbackMutex_);
    return callbackThread_;
}

void SocketServer::setCallbackThread(std::shared_ptr<platform::RunLoop> loop) {
    std::lock_guard lock(callbackMutex_);
    callbackThread_ = std::move(loop);
}

void SocketServer::callbackCaller(const std::shared_ptr<MessageCallbackData>& data) {
    std::shared_ptr<MessageCallback> callback;
    {
        // The lock covers only the step from weak to owning pointer, so a callback that serves the
        // loop does not run with it held. The owning pointer keeps the target alive during the
        // call; a target already gone gets nothing.
        std::lock_guard lock(callbackMutex_);
        callback = callback_.lock();
    }
    if (callback) {
        callback->receivedMessage(data);
    }
}

void SocketServer::callbackDispatcherConnectionStatus() {
    std::shared_ptr<MessageCallback> callback;
    {
        std::lock_guard lock(callbackMutex_);
        callback = callback_.lock();
    }
    if (callback) {
        callback->newStatus(state_.load());
    }
}

void SocketServer::socketDidAccept(platform::TcpSocket& listener,
                                   const std::shared_ptr<platform::TcpSocket>& accepted) {
    (void)listener;
    log_->debugMessage(QStringLiteral("Accepting new socket!"), kDidAcceptFunction);
    std::lock_guard lock(acceptedMutex_);
    const qint64 id = nextSocketID_++;
    // The socket carries its number, so later events find its reader and map entry from the socket
    // alone.
    accepted->setUserData(id);
    acceptedSockets_.insert(QString::number(id), accepted);
}

void SocketServer::socketDidConnect(platform::TcpSocket& socket, const QString& host, quint16 port) {
    (void)port;
    log_->debugMessage(QStringLiteral("Server accepted connection from %1").arg(host), kDidConnectFunction);
    const qint64 id = socket.userData();
    readers_.insert(id, SocketFrameReader());
    socket.readData(readers_[id].expected(), id);
}

void SocketServer::socketDidRead(platform::TcpSocket& socket, const QByteArray& data, qint64 tag) {
    (void)tag;
    const qint64 id = socket.userData();
    auto reader = readers_.find(id);
    if (reader == readers_.end()) {
        return;
    }
    switch (reader->take(data)) {
    case SocketFrameReader::Outcome::NeedMore:
        socket.readData(reader->expected(), id);
        return;
    case SocketFrameReader::Outcome::Close:
        readers_.erase(reader);
        socket.disconnect();
        return;
    // The next read is asked for only after the callback returned, so the messages of one
    // connection are delivered one at a time and in order.
    case SocketFrameReader::Outcome::Message: {
        auto delivered = std::make_shared<MessageCallbackData>(reader->message(), int(id));
        // The callback may serve this loop meanwhile: the reader is looked up again afterwards.
        callbackCaller(delivered);
        // A missing reader means the socket closed during the callback; nothing more is read then.
        if (readers_.contains(id)) {
            socket.readData(readers_[id].expected(), id);
        }
        return;
    }
    }
}

void SocketServer::socketWillDisconnect(platform::TcpSocket& socket, const QString& error) {
    (void)socket;
    // A close without an error text is an ordinary one and is not logged as an error.
    if (!error.isEmpty()) {
        log_->errorMessage(QStringLiteral("Server disconnecting with error %1").arg(error), kWillDisconnectFunction);
    }
}

void SocketServer::socketDidDisconnect(platform::TcpSocket& socket) {
    log_->debugMessage(QStringLiteral("Disconnecting socket %1").arg(socket.description()), kDidDisconnectFunction);
    const qint64 id = socket.userData();
    {
        std::lock_guard lock(acceptedMutex_);
        const QString key = QString::number(id);
        if (acceptedSockets_.value(key).get() == &socket) {
            acceptedSockets_.remove(key);
        }
    }
    readers_.remove(id);
    // Comes after the removal from the map, so a later reply is either refused by the lookup or
    // ended by the isAccepted() check.
    receivedFlags_.failOwner(id);
}

void SocketServer::socketDidWrite(platform::TcpSocket& socket, qint64 tag) {
    (void)socket;
    receivedFlags_.set(tag, SocketWriteSlots::kDone);
}

} // namespace tavmesh
