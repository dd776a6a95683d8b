/*
 * Exchanges discovery messages as UDP datagrams, with one thread per reader that opens, uses and
 * closes the socket. Incoming datagrams go through the fragment manager until a message is
 * complete; it is then parsed, sorted by type and operation, and passed to the delegate on the
 * main thread. Outgoing messages are posted to the reader's run loop, cut into fragments there and
 * sent to one address or to the broadcast addresses, while the requesting thread waits a limited
 * time. A reader is started once and cannot be restarted after it is terminated.
 */
#include "discovery/BroadcastReader.h"

#include "core/NetworkMessageXMLParser.h"
#include "discovery/NetInfoManager.h"
#include "platform/runloop/RunLoop.h"
#include "platform/runloop/Thread.h"

#include <QDateTime>

namespace tavmesh {

namespace {

const QString kClassName = QStringLiteral("BroadcastReader");
const QString kThreadName = QStringLiteral("broadcast reader");

constexpr auto kDiscover = "Discover";
constexpr auto kRegister = "Register";

constexpr auto kMainFunction = "-[BroadcastReader main]";
constexpr auto kTerminateFunction = "-[BroadcastReader terminate]";
constexpr auto kReceiveFunction = "-[BroadcastReader onUdpSocket:didReceiveData:withTag:fromHost:port:]";
constexpr auto kSendFunction = "-[BroadcastReader sendMessage:]";
constexpr auto kOpenFunction = "-[BroadcastReader(private) startBroadcastSocket]";

const QString kStartFailed = QStringLiteral("Exception : Instance ID is %1");
const QString kTerminate = QStringLiteral(" - terminate broadcast receiver");
const QString kAddFragment = QStringLiteral(" - add fragment for msg %1");
const QString kIncomplete = QStringLiteral(" - message %1 incomplete");
const QString kComplete = QStringLiteral(" - message %1 complete");
const QString kDiscoverFrom = QStringLiteral("bcast SD message SDP_MESS_DISC from %1");
const QString kRegisterFrom = QStringLiteral("bcast SD message SDP_MESS_NOTIF from %1");
const QString kResponseFrom = QStringLiteral("bcast SD message SDP_MESS_RESP from %1");
const QString kStartingSend = QStringLiteral("Starting send message");
const QString kSendingToBroadcast = QStringLiteral("Sending messages to broadcast");
const QString kSendingForAddress = QStringLiteral("Sending message for broadcast address %1");
const QString kSendingFragment = QStringLiteral("sending fragment %1");
const QString kCouldNotSend = QStringLiteral("sendMessage : could not send broadcast packet on socket");
const QString kSent = QStringLiteral("Sent message %1 to %2 on port %3");
const QString kOpening = QStringLiteral("open broadcast socket on port %1");
const QString kOpenError = QStringLiteral("Error opening bcast socket");
const QString kOpened = QStringLiteral("Broadcast socket opened with success");
const QString kBroadcastError = QStringLiteral("Error enabling broadcast on socket %1");
const QString kBroadcastEnabled = QStringLiteral("Broadcast enabled on socket with success");
const QString kBindError = QStringLiteral("Could not bind to ipv4 address");
const QString kBound = QStringLiteral("Socket bound with success");

// Copied by each reader when it is constructed, so a change reaches only readers made afterwards.
std::atomic<quint16> configuredPort{BroadcastReader::kDefaultPort};

// Bytes 01 AB come out as <01ab>.
QString printed(const QByteArray& bytes) {
    return QLatin1Char('<') + QString::fromLatin1(bytes.toHex()) + QLatin1Char('>');
}

// The sender's clock in whole seconds since 1970, modulo 2^32.
qint32 messageIdNow() {
    // Seconds from 2^31 on wrap to negative ids: 2147483648 becomes -2147483648.
    return static_cast<qint32>(static_cast<quint32>(QDateTime::currentSecsSinceEpoch()));
}

// What a waiting performSendMessage() shares with the send it posted.
struct SendState {
    // Guards the three fields below, which the waiting thread and the reader thread both touch.
    std::mutex mutex;
    bool done = false;
    // Set when the wait ends without a result: a send not yet begun is then skipped, and one
    // already under way finishes without waking anyone.
    bool abandoned = false;
    std::shared_ptr<platform::RunLoop> waiter;
};

} // namespace

quint16 BroadcastReader::port() {
    return configuredPort.load();
}

void BroadcastReader::setPort(quint16 port) {
    configuredPort.store(port);
}

BroadcastReader::BroadcastReader(const QString& instanceID)
    : LoggableObject(kClassName), socketPort_(port()), fragManager(FragmentManager::instance()),
      instanceID_(instanceID) {}

BroadcastReader::~BroadcastReader() {
    // The thread is joined (thread_ goes first) before anything it uses goes.
    terminated_ = true;
    if (thread_) {
        thread_->cancel();
    }
}

// The strong pointer keeps the delegate alive while the caller uses it, after the lock is
// released.
std::shared_ptr<NetDiscoveryProtocol> BroadcastReader::delegate() const {
    std::lock_guard lock(delegateMutex_);
    return delegate_.lock();
}

void BroadcastReader::setDelegate(const std::weak_ptr<NetDiscoveryProtocol>& delegate) {
    std::lock_guard lock(delegateMutex_);
    delegate_ = delegate;
}

void BroadcastReader::start() {
    if (thread_ || terminated_) {
        return;
    }
    // Whatever runs on the thread may use the reader: its destructor joins the thread first.
    thread_ = std::make_unique<platform::Thread>(kThreadName, [this] { main(); });
    thread_->start();
}

bool BroadcastReader::isRunning() const {
    return thread_ && !terminated_ && thread_->isRunning() && !thread_->isCancelled();
}

void BroadcastReader::terminate() {
    log()->warnMessage(kTerminate, kTerminateFunction);
    terminated_ = true;
    if (!thread_) {
        return;
    }
    // Posted rather than called, so that the socket is closed on the thread that uses it, and
    // posted before the cancel that ends the loop. main() closes it as well; whichever comes
    // second finds nothing to do.
    thread_->runLoop()->post([this] { closeSocket(); });
    thread_->cancel();
}

void BroadcastReader::main() {
    if (!startBroadcastSocket()) {
        log()->errorMessage(kStartFailed.arg(instanceID_), kMainFunction);
        // A failure to enable broadcast or to bind leaves a created socket behind, which is
        // released here.
        closeSocket();
        return;
    }
    platform::Thread::current()->runUntilCancelled();
    closeSocket();
}

void BroadcastReader::closeSocket() {
    if (broadcastSocket) {
        broadcastSocket->close();
        broadcastSocket.reset();
    }
}

// Runs on the reader thread. The delegate is set before the first receive request, so no datagram
// can arrive without a handler; on failure the caller does the closing.
bool BroadcastReader::startBroadcastSocket() {
    log()->traceMessage(kOpening.arg(socketPort_), kOpenFunction);
    broadcastSocket = platform::UdpSocket::create();
    if (!broadcastSocket) {
        log()->errorMessage(kOpenError, kOpenFunction);
        return false;
    }
    log()->traceMessage(kOpened, kOpenFunction);
    broadcastSocket->setDelegate(this);
    QString error;
    if (!broadcastSocket->enableBroadcast(true, &error)) {
        log()->errorMessage(kBroadcastError.arg(error), kOpenFunction);
        return false;
    }
    log()->traceMessage(kBroadcastEnabled, kOpenFunction);
    if (!broadcastSocket->bindToPort(socketPort_, &error)) {
        log()->errorMessage(kBindError, kOpenFunction);
        return false;
    }
    log()->traceMessage(kBound, kOpenFunction);
    broadcastSocket->receive(kTag);
    return true;
}

// Returning false leaves the pending receive request waiting, returning true uses it up. An
// arrival without an id was rejected, one with an id but no message still lacks fragments, and one
// with both is complete.
bool BroadcastReader::onUdpSocketDidReceiveData(platform::UdpSocket& socket, const QByteArray& data, long,
                                                const QString& host, quint16) {
    // A datagram with a header out of bounds is dropped and the request keeps waiting.
    const FragmentManager::Arrival arrival = fragManager->receiveFragment(data, host);
    if (!arrival.msgId) {
        return false;
    }
    // Formatted only when written: this runs for every datagram.
    const bool debug = log()->isEnabled(TavLogger::kLevelDebug);
    if (debug) {
        log()->debugMessage(kAddFragment.arg(*arrival.msgId), kReceiveFunction);
    }
    if (!arrival.message) {
        if (debug) {
            log()->debugMessage(kIncomplete.arg(*arrival.msgId), kReceiveFunction);
        }
        return false;
    }
    if (debug) {
        log()->debugMessage(kComplete.arg(*arrival.msgId), kReceiveFunction);
    }
    NetworkMessageXMLParser parser;
    std::shared_ptr<NetworkMessage> message = parser.loadNetworkMessageFromXML(*arrival.message);
    bool handedOver = false;
    // A broadcast also reaches its own sender, so messages carrying this reader's instance id are
    // dropped, as is text that does not parse.
    if (message && message->senderId() != instanceID_) {
        const bool request = message->msgType() == QLatin1String(kMsgTypeRequest);
        // Stays null for anything unrecognised, such as a request with another operation, and the
        // message then goes no further.
        bool (NetDiscoveryProtocol::*handOver)(const std::shared_ptr<NetworkMessage>&) = nullptr;
        if (request && message->msgOperation() == QLatin1String(kDiscover)) {
            log()->traceMessage(kDiscoverFrom.arg(host), kReceiveFunction);
            // Replaces the sender's instance id with the address the datagram came from. This has
            // to follow the comparison with instanceID_ above, which needs the original id.
            message->setSenderId(host);
            handOver = &NetDiscoveryProtocol::newDiscoveryMessage;
        } else if (request && message->msgOperation() == QLatin1String(kRegister)) {
            log()->traceMessage(kRegisterFrom.arg(host), kReceiveFunction);
            handOver = &NetDiscoveryProtocol::newDiscoveryNotification;
        } else if (message->msgType() == QLatin1String(kMsgTypeResponse)) {
            log()->traceMessage(kResponseFrom.arg(host), kReceiveFunction);
            handOver = &NetDiscoveryProtocol::newDiscoveryResponse;
        }
        if (handOver != nullptr) {
            // Only a weak pointer travels to the main thread, so a queued message does not prolong
            // the delegate's life; if the delegate has gone by then, the message is dropped.
            std::weak_ptr<NetDiscoveryProtocol> target;
            {
                std::lock_guard lock(delegateMutex_);
                target = delegate_;
            }
            platform::performOnMainThread([target, handOver, message] {
                if (auto owner = target.lock()) {
                    ((*owner).*handOver)(message);
                }
            });
            handedOver = true;
        }
    }
    // Asks for the next datagram; without it, reading would end once a true return uses up the
    // current request.
    socket.receive(kTag);
    return handedOver;
}

// A null destination means broadcast. The delegate gets one status for the whole message, on the
// thread running this method, unlike received messages, which reach it on the main thread.
void BroadcastReader::sendMessage(const std::shared_ptr<BroadcastReaderMessage>& message) {
    log()->debugMessage(kStartingSend, kSendFunction);
    const QByteArray bytes = message->messageXML().toUtf8();
    const QString destination = message->destination();
    bool status = true;
    if (!destination.isNull()) {
        status = sendTo(bytes, destination);
    } else {
        log()->debugMessage(kSendingToBroadcast, kSendFunction);
        for (const QString& address : NetInfoManager::instance()->getBroadcastAddressesAsString()) {
            log()->debugMessage(kSendingForAddress.arg(address), kSendFunction);
            // sendTo() stands first so that a failed address does not keep the later ones from
            // being tried: results true, false, true send three times and report an error.
            status = sendTo(bytes, address) && status;
        }
    }
    if (const auto owner = delegate()) {
        if (status) {
            owner->newSendStatusOKforMessage(message->messageID());
        } else {
            owner->newSendStatusERRORforMessage(message->messageID());
        }
    }
}

bool BroadcastReader::sendTo(const QByteArray& bytes, const QString& destination) {
    const bool tracing = log()->isEnabled(TavLogger::kLevelTrace);
    bool status = true;
    // The id is taken once per call, so all fragments of this message to this address share it and
    // can be joined again. A datagram that fails, or finds no socket, marks the result but the
    // rest are still tried.
    for (const QByteArray& datagram : fragManager->fragmentData(bytes, messageIdNow())) {
        if (tracing) {
            log()->traceMessage(kSendingFragment.arg(printed(datagram)), kSendFunction);
        }
        if (!broadcastSocket || !broadcastSocket->sendData(datagram, destination, socketPort_, kTag)) {
            log()->errorMessage(kCouldNotSend, kSendFunction);
            status = false;
        }
    }
    if (tracing) {
        log()->traceMessage(kSent.arg(printed(bytes), destination).arg(socketPort_), kSendFunction);
    }
    return status;
}

// Hands the message to the reader thread and waits on the caller's own run loop, so a thread
// without one gets false. True means that the send was carried out in time, not that it succeeded;
// the delegate learns that, before this returns.
bool BroadcastReader::performSendMessage(const std::shared_ptr<BroadcastReaderMessage>& message) {
    const auto waiter = platform::RunLoop::current();
    if (!isRunning() || !waiter) {
        return false;
    }
    auto state = std::make_shared<SendState>();
    state->waiter = waiter;
    // A reader thread that has ended takes nothing: no status, at once.
    const bool posted = thread_->runLoop()->post([this, message, state] {
        {
            std::lock_guard lock(state->mutex);
            if (state->abandoned) {
                return;
            }
        }
        sendMessage(message);
        // Taken only after the sending, so the waiting thread can check the state meanwhile.
        std::lock_guard lock(state->mutex);
        state->done = true;
        if (state->waiter) {
            state->waiter->wakeUp();
        }
    });
    if (!posted) {
        return false;
    }
    // Also ends the wait when the reader stops, since a send still queued might then never run.
    const auto finished = [this, &state] {
        std::lock_guard lock(state->mutex);
        return state->done || !isRunning();
    };
    waiter->runUntil(finished, platform::RunLoop::Clock::now() + kSendWait);
    // The send may have finished just after the wait ended; looking again under the lock still
    // counts it as done, and otherwise abandons it.
    std::lock_guard lock(state->mutex);
    if (!state->done) {
        state->abandoned = true;
        state->waiter.reset();
    }
    return state->done;
}

} // namespace tavmesh
