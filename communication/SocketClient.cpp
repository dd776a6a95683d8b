/*
 * Gives callers blocking writes over an event-driven socket: a caller takes a numbered slot, posts
 * a framed write under that number and waits until an event settles the slot. A plain write is
 * settled by its write event; a synchronous one first goes on to read a reply frame. connectToIP()
 * has to succeed before either kind gets a slot. A close drops the socket and fails the open
 * slots, so that waiting callers return.
 */
#include "communication/SocketClient.h"

#include "communication/LengthFraming.h"

#include <limits>

namespace tavmesh {

namespace {

constexpr auto kClassName = "SocketClient";
constexpr auto kConnectFunction = "-[SocketClient connectToIP:andPort:]";
constexpr auto kWaitFunction = "-[SocketClient(private) wait:]";
constexpr auto kDidConnectFunction = "-[SocketClient socketDidConnect:]";
constexpr auto kWillDisconnectFunction = "-[SocketClient socketWillDisconnect:]";
constexpr auto kDidDisconnectFunction = "-[SocketClient socketDidDisconnect:]";
constexpr auto kDidWriteFunction = "-[SocketClient socketDidWrite:]";

} // namespace

std::shared_ptr<SocketClient> SocketClient::create() {
    return std::make_shared<SocketClient>();
}

SocketClient::SocketClient() : LoggableObject(QLatin1String(kClassName)) {}

std::shared_ptr<platform::TcpSocket> SocketClient::socket() const {
    std::lock_guard lock(socketMutex_);
    return clientSocket_;
}

bool SocketClient::connectToIP(const QString& ip, int port) {
    socketStatus_ = kConnecting;
    auto socket = platform::TcpSocket::create(weak_from_this());
    // The range is checked before the narrowing cast: 65537 would otherwise turn into port 1.
    const bool started = socket && port > 0 && port <= std::numeric_limits<quint16>::max() &&
                         socket->connectToHost(ip, quint16(port), kConnectTimeout);
    if (!started) {
        log()->errorMessage(
            QStringLiteral("Error opening tcp socket to destination %1 on port %2").arg(ip).arg(port),
            kConnectFunction);
        socketStatus_ = kClosed;
        return false;
    }
    {
        // Stored before the loop is served, so that a close event arriving during the connect
        // finds the socket and lets it go.
        std::lock_guard lock(socketMutex_);
        clientSocket_ = socket;
    }
    // The socket's own time-out ends the connect; the extra second only guards against a lost event.
    platform::RunLoop::current()->runUntil([this] { return socketStatus_.load() != kConnecting; },
                                           platform::RunLoop::Clock::now() + kConnectTimeout +
                                               std::chrono::seconds(1));
    // Neither a connect nor a close was reported within 6 seconds (5000 ms and the extra second),
    // so the attempt is given up and counted as closed.
    if (socketStatus_.load() == kConnecting) {
        socket->disconnect();
        socketStatus_ = kClosed;
    }
    return socketStatus_.load() != kClosed;
}

// Hands out slot and socket under one lock, so the caller writes to the socket that was connected
// when the slot was made, even if the member changes meanwhile. *socket is left untouched when
// nothing is returned.
std::optional<qint64> SocketClient::createSlotForTag(bool sync, std::shared_ptr<platform::TcpSocket>* socket) {
    std::lock_guard lock(socketMutex_);
    if (!clientSocket_ || !clientSocket_->isConnected()) {
        return std::nullopt;
    }
    *socket = clientSocket_;
    const qint64 tag = msgTag_;
    // Tags run from 0 to 2147483647 and then start at 0 again.
    msgTag_ = msgTag_ == std::numeric_limits<qint32>::max() ? 0 : msgTag_ + 1;
    // Made under the socket lock, so that a close that drops the socket fails this state too.
    receivedFlags_.create(tag, sync ? SocketWriteSlots::kSyncRequest : SocketWriteSlots::kWaiting);
    return tag;
}

int SocketClient::wait(qint64 tag, const std::shared_ptr<platform::TcpSocket>& socket) {
    // A socket whose thread has ended will never finish the write.
    const std::optional<int> final = receivedFlags_.wait(tag, [&socket] { return socket->runLoop()->hasEnded(); });
    // An empty result means the deadline passed with the slot still open. The caller then sees the
    // same kClosed as for a lost connection.
    if (!final) {
        log()->errorMessage(QStringLiteral("No answer within %1 ms: closing the socket")
                                .arg(SocketWriteSlots::deadline().count()),
                            kWaitFunction);
        socket->disconnect();
        return SocketWriteSlots::kClosed;
    }
    return *final;
}

int SocketClient::writeData(const QByteArray& data) {
    std::shared_ptr<platform::TcpSocket> socket;
    const std::optional<qint64> tag = createSlotForTag(false, &socket);
    if (!tag) {
        return -5;
    }
    socket->write(LengthFraming::frame(data), *tag);
    const int final = wait(*tag, socket);
    removeSlotForTag(*tag);
    return final == SocketWriteSlots::kDone ? 0 : -5;
}

QByteArray SocketClient::writeSyncData(const QByteArray& data) {
    std::shared_ptr<platform::TcpSocket> socket;
    const std::optional<qint64> tag = createSlotForTag(true, &socket);
    if (!tag) {
        return {};
    }
    socket->write(LengthFraming::frame(data), *tag);
    const int final = wait(*tag, socket);
    // The reply is kept in the slot, so it has to be fetched before the slot is removed.
    const QByteArray reply = final == SocketWriteSlots::kDone ? receivedFlags_.reply(*tag) : QByteArray();
    removeSlotForTag(*tag);
    return reply;
}

// Swapping the member out first stops new slots from being made; those made earlier are failed at
// the end. With the delegate cleared socketDidDisconnect() does not run, which is why the status
// is set here. A second call finds no socket and leaves the status alone.
void SocketClient::disconnect() {
    std::shared_ptr<platform::TcpSocket> socket;
    {
        std::lock_guard lock(socketMutex_);
        socket.swap(clientSocket_);
        if (socket) {
            socket->clearDelegate();
            socket->disconnect();
            socketStatus_ = kClosed;
        }
    }
    // Without a delegate no close event comes: waiting writers are told here.
    receivedFlags_.failAll();
}

void SocketClient::socketDidConnect(platform::TcpSocket& socket, const QString& host, quint16 port) {
    (void)socket;
    (void)port;
    log()->debugMessage(QStringLiteral("Client socket successfully connected to %1").arg(host),
                        kDidConnectFunction);
    socketStatus_ = kConnected;
}

void SocketClient::socketWillDisconnect(platform::TcpSocket& socket, const QString& error) {
    (void)socket;
    log()->errorMessage(QStringLiteral("Client disconnecting with error %1").arg(error), kWillDisconnectFunction);
    socketStatus_ = kClosed;
}

void SocketClient::socketDidDisconnect(platform::TcpSocket& socket) {
    log()->debugMessage(QStringLiteral("Client socket did disconnect from %1").arg(socket.connectedHost()),
                        kDidDisconnectFunction);
    {
        std::lock_guard lock(socketMutex_);
        socketStatus_ = kClosed;
        if (clientSocket_.get() == &socket) {
            clientSocket_.reset();
        }
        receivedFlags_.failAll();
    }
    replyReaders_.clear();
}

void SocketClient::socketDidWrite(platform::TcpSocket& socket, qint64 tag) {
    if (log()->isEnabled(TavLogger::kLevelDebug)) { // once per message: not formatted for nothing
        log()->debugMessage(QStringLiteral("Successfully sent data to %1 on port %2")
                                .arg(socket.connectedHost())
                                .arg(socket.connectedPort()),
                            kDidWriteFunction);
    }
    // No state means the caller has already removed the slot; neither branch matches and the event
    // is ignored.
    const std::optional<int> state = receivedFlags_.state(tag);
    if (state == SocketWriteSlots::kWaiting) {
        receivedFlags_.set(tag, SocketWriteSlots::kDone);
    } else if (state == SocketWriteSlots::kSyncRequest) {
        // For a synchronous request the write is only half the way: the slot stays open and the
        // reply's length field is read next, under the request's own tag.
        replyReaders_.insert(tag, SocketFrameReader());
        socket.readData(replyReaders_[tag].expected(), tag);
    }
}

// Runs twice for a whole reply. With a body of 300 bytes, the first call gets the 4 length bytes
// and asks for 300 more under the same tag; the second gets the body and stores it in the slot. A
// broken frame closes the socket instead.
void SocketClient::socketDidRead(platform::TcpSocket& socket, const QByteArray& data, qint64 tag) {
    auto reader = replyReaders_.find(tag);
    if (reader == replyReaders_.end()) {
        return;
    }
    switch (reader->take(data)) {
    case SocketFrameReader::Outcome::NeedMore:
        socket.readData(reader->expected(), tag);
        return;
    case SocketFrameReader::Outcome::Message:
        receivedFlags_.setReply(tag, reader->body());
        replyReaders_.erase(reader);
        return;
    case SocketFrameReader::Outcome::Close:
        replyReaders_.erase(reader);
        socket.disconnect();
        return;
    }
}

} // namespace tavmesh
