/*
 * Runs a plug-in in one of two roles, receiver or sender, and refuses to start one while the other
 * is started. As receiver it holds a server and passes its messages and status on to the endpoint.
 * As sender it holds one client per connected destination and writes to them in turn. Pointers are
 * copied under the mutex and used after its release, because connects and writes wait and serve a
 * loop meanwhile. A start must succeed before data can be sent.
 */
#include "communication/SocketManager.h"

#include "communication/CommStatus.h"
#include "communication/TavConnection.h"


namespace tavmesh {

namespace {

constexpr auto kClassName = "SocketManager";
constexpr auto kStartReceiverFunction = "-[SocketManager startReceiverForConnection:withOptions:andCallback:]";
constexpr auto kAddReceiverFunction = "-[SocketManager addUnicastReceiver:to:andOption:]";

} // namespace

std::shared_ptr<SocketManager> SocketManager::create() {
    return std::make_shared<SocketManager>();
}

SocketManager::SocketManager() : log_(TavLogger::getLogFor(QLatin1String(kClassName))) {}

std::shared_ptr<MessageCallback> SocketManager::endpoint() const {
    std::lock_guard lock(mutex_);
    return receiverCallback_.lock();
}

// A copy, so a client in use stays alive when stopSender() drops the list meanwhile. A missing
// list gives an empty one.
QList<std::shared_ptr<SocketClient>> SocketManager::clients() const {
    std::lock_guard lock(mutex_);
    return clientHandlers_.value_or(QList<std::shared_ptr<SocketClient>>());
}

int SocketManager::startReceiverForConnection(const std::shared_ptr<TavConnection>& connection,
                                              const std::shared_ptr<CommunicationOptions>& options,
                                              const std::shared_ptr<MessageCallback>& callback) {
    (void)options;
    if (!connection || !callback) {
        return CommStatus::kBadArgument;
    }
    if (receiverStarted_ || senderStarted_) {
        return CommStatus::kFailure;
    }
    if (!connection->sourceID()) {
        return CommStatus::kBadArgument;
    }
    auto server = SocketServer::create();
    // The first start passes 0 and lets the system choose. The chosen port is kept in socketPort_,
    // so a later start asks for the same one: if 49800 was chosen first, the next call here passes
    // 49800.
    const int port = server->startServerOnPort(socketPort_.load());
    if (port <= 0) {
        return CommStatus::kFailure;
    }
    server->setCallback(std::static_pointer_cast<SocketManager>(shared_from_this()));
    server->setCallbackThread(platform::RunLoop::current());
    server->setConnectionID(connection->connectionID());
    {
        std::lock_guard lock(mutex_);
        receiverCallback_ = callback;
        serverHandler_ = server;
    }
    socketPort_ = port;
    receiverStarted_ = true;
    log_->debugMessage(QStringLiteral("start receiver on port %1").arg(port), kStartReceiverFunction);
    return CommStatus::kSuccess;
}

int SocketManager::startSenderForConnection(const std::shared_ptr<TavConnection>& connection,
                                            const QList<std::shared_ptr<ResolvInfo>>& destinations,
                                            const std::shared_ptr<CommunicationOptions>& options) {
    if (receiverStarted_ || senderStarted_) {
        return CommStatus::kFailure;
    }
    if (!connection) {
        return CommStatus::kBadArgument;
    }
    {
        std::lock_guard lock(mutex_);
        clientHandlers_.emplace();
    }
    const int status = addUnicastReceivers(destinations, connection, options);
    // One connected destination is enough. When none connected, the flag stays false and another
    // start is allowed.
    if (status == CommStatus::kSuccess) {
        senderStarted_ = true;
    }
    return status;
}

// Tries each destination, whatever the ones before it gave, and keeps the greatest status: -5
// followed by 0 gives 0. An empty list leaves kFailure.
int SocketManager::addUnicastReceivers(const QList<std::shared_ptr<ResolvInfo>>& destinations,
                                       const std::shared_ptr<TavConnection>& connection,
                                       const std::shared_ptr<CommunicationOptions>& options) {
    int result = CommStatus::kFailure;
    for (const auto& destination : destinations) {
        result = std::max(result, addUnicastReceiver(destination, connection, options));
    }
    return result;
}

int SocketManager::addUnicastReceiver(const std::shared_ptr<ResolvInfo>& destination,
                                      const std::shared_ptr<TavConnection>& connection,
                                      const std::shared_ptr<CommunicationOptions>& options) {
    (void)options;
    if (receiverStarted_) {
        return CommStatus::kFailure;
    }
    if (!connection) {
        return CommStatus::kBadArgument;
    }
    if (!destination) {
        log_->errorMessage(QStringLiteral("  - resolv info not set"), kAddReceiverFunction);
        return CommStatus::kUnresolved;
    }
    // A destination the connection already holds gets no second client, so a duplicate in the list
    // does not receive each message twice.
    if (connection->getDestination(destination->tavurlStr())) {
        return CommStatus::kSuccess;
    }
    const int port = destination->port();
    if (port <= 0) {
        return CommStatus::kFailure;
    }
    auto client = SocketClient::create();
    bool connected = false;
    // One client serves all the attempts, as connectToIP() sets its status back each time. It
    // joins the list only after a success, so a destination with no reachable address adds no
    // client.
    for (const QString& ip : destination->ipAdresses()) {
        if (ip.isEmpty()) {
            continue;
        }
        log_->debugMessage(QStringLiteral("  - connecting to host %1 on port %2").arg(ip).arg(port),
                           kAddReceiverFunction);
        if (client->connectToIP(ip, port)) {
            connected = true;
            break;
        }
        log_->debugMessage(QStringLiteral("Could not connect to IP %1 on port %2").arg(ip).arg(port),
                           kAddReceiverFunction);
    }
    if (!connected) {
        return CommStatus::kFailure;
    }
    {
        std::lock_guard lock(mutex_);
        if (!clientHandlers_) {
            clientHandlers_.emplace();
        }
        clientHandlers_->append(client);
    }
    connection->addDestination(destination);
    return CommStatus::kSuccess;
}

int SocketManager::addMulticastReceiver(const std::shared_ptr<ResolvInfo>&, const std::shared_ptr<TavConnection>&,
                                        const std::shared_ptr<CommunicationOptions>&) {
    return CommStatus::kFailure;
}

int SocketManager::addMulticastReceivers(const QList<std::shared_ptr<ResolvInfo>>&,
                                         const std::shared_ptr<TavConnection>&,
                                         const std::shared_ptr<CommunicationOptions>&) {
    return CommStatus::kFailure;
}

int SocketManager::sendData(const QByteArray& data) {
    if (receiverStarted_ || !senderStarted_) {
        return CommStatus::kFailure;
    }
    int result = CommStatus::kFailure;
    // The clients are written one after another, each waiting for its write, so a slow destination
    // delays those after it. A client gives 0 or -5, and a single 0 makes the result 0.
    for (const auto& client : clients()) {
        result = std::max(result, client->writeData(data));
    }
    return result;
}

QByteArray SocketManager::sendSyncRequest(const QByteArray& data) {
    if (receiverStarted_ || !senderStarted_) {
        return {};
    }
    const auto held = clients();
    // With no client, or with two, there is no single reply to return, so the answer is a null
    // array.
    return held.size() == 1 ? held.first()->writeSyncData(data) : QByteArray();
}

// requestID is the number under which the server stored the accepted socket. After stopReceiver()
// the server is still held but has no accepted sockets, so a late reply fails instead of being
// written.
int SocketManager::sendSyncResponse(const QByteArray& data, int requestID) {
    std::shared_ptr<SocketServer> server;
    {
        std::lock_guard lock(mutex_);
        server = serverHandler_;
    }
    return server ? server->writeSyncResponse(data, requestID) : CommStatus::kFailure;
}

// A plug-in that was not started falls to stopSender(), which gives kFailure.
int SocketManager::terminate() {
    return receiverStarted_ ? stopReceiver() : stopSender();
}

// Flag and list change under one lock, so of two simultaneous stops one takes the clients and the
// other gets kFailure. Disconnecting them afterwards, without the mutex, also ends the writers
// still waiting on them.
int SocketManager::stopSender() {
    QList<std::shared_ptr<SocketClient>> held;
    {
        std::lock_guard lock(mutex_);
        if (receiverStarted_ || !senderStarted_ || !clientHandlers_) {
            return CommStatus::kFailure;
        }
        held = *clientHandlers_;
        clientHandlers_.reset();
        senderStarted_ = false;
    }
    for (const auto& client : held) {
        client->disconnect();
    }
    return CommStatus::kSuccess;
}

int SocketManager::stopReceiver() {
    std::shared_ptr<SocketServer> server;
    {
        std::lock_guard lock(mutex_);
        if (!receiverStarted_ || senderStarted_ || !serverHandler_) {
            return CommStatus::kFailure;
        }
        server = serverHandler_;
        receiverStarted_ = false;
        // Nothing is delivered to the endpoint once it stopped.
        receiverCallback_.reset();
    }
    server->disconnect();
    return CommStatus::kSuccess;
}

// Answers true even when the endpoint is gone or the receiver has stopped; the message is then
// dropped.
bool SocketManager::receivedMessage(const std::shared_ptr<MessageCallbackData>& data) {
    if (auto callback = endpoint()) {
        callback->receivedMessage(data);
    }
    return true;
}

// The status arrives without a plug-in and is passed on with this one as its origin.
bool SocketManager::newStatus(std::optional<int> status) {
    if (auto callback = endpoint()) {
        callback->newStatus(status, shared_from_this());
    }
    return true;
}

} // namespace tavmesh
