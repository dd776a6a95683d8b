/*
 * Sends and receives IPv4 datagrams without blocking. A raw descriptor is made first, so broadcast
 * can already be set before the bind; bindToPort then hands it to a QUdpSocket, which watches it
 * from the thread's event loop. Incoming datagrams and receive requests wait in two queues, and
 * deliver pairs their fronts whenever either side may have gained an entry. Outgoing datagrams
 * wait in a third queue, which writeQueued empties from the loop. Closing is final: closed_ is
 * tested on every turn of these loops, because a delegate may close the socket from its callback.
 */
#include "platform/net/UdpSocket.h"

#include <QNetworkDatagram>
#include <QTimer>
#include <QUdpSocket>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavmesh::platform {

namespace {

// A full send buffer is tried again this soon.
constexpr auto kRetryDelay = std::chrono::milliseconds(5);

// Must run right after the failed call, before anything else can change errno.
QString systemError(const char* what) {
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
}

bool setFlag(int descriptor, int option, bool on) {
    const int value = on ? 1 : 0;
    return ::setsockopt(descriptor, SOL_SOCKET, option, &value, sizeof value) == 0;
}

} // namespace

std::unique_ptr<UdpSocket> UdpSocket::create() {
    const int descriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        return nullptr;
    }
    return std::unique_ptr<UdpSocket>(new UdpSocket(descriptor));
}

UdpSocket::UdpSocket(int descriptor) : descriptor_(descriptor) {}

UdpSocket::~UdpSocket() {
    close();
}

bool UdpSocket::enableBroadcast(bool enable, QString* error) {
    if (closed_) {
        *error = QStringLiteral("socket closed");
        return false;
    }
    if (!setFlag(descriptor_, SO_BROADCAST, enable)) {
        *error = systemError("SO_BROADCAST");
        return false;
    }
    return true;
}

bool UdpSocket::bindToPort(quint16 port, QString* error) {
    // Binding works once per object, because the descriptor already belongs to the QUdpSocket
    // after the first success.
    if (closed_ || socket_) {
        *error = closed_ ? QStringLiteral("socket closed") : QStringLiteral("socket already bound");
        return false;
    }
    if (!setFlag(descriptor_, SO_REUSEADDR, true)) {
        *error = systemError("SO_REUSEADDR");
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // A failure up to here leaves socket_ empty, so the descriptor stays with this object and
    // close releases it directly.
    if (::bind(descriptor_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        *error = systemError("bind");
        return false;
    }
    auto socket = std::make_unique<QUdpSocket>();
    if (!socket->setSocketDescriptor(descriptor_, QAbstractSocket::BoundState, QIODevice::ReadWrite)) {
        *error = socket->errorString();
        return false;
    }
    QObject::connect(socket.get(), &QUdpSocket::readyRead, socket.get(), [this] { readPending(); });
    retry_ = std::make_unique<QTimer>();
    retry_->setSingleShot(true);
    QObject::connect(retry_.get(), &QTimer::timeout, retry_.get(), [this] { writeQueued(); });
    socket_ = std::move(socket);
    return true;
}

quint16 UdpSocket::localPort() const {
    return socket_ && !closed_ ? socket_->localPort() : 0;
}

void UdpSocket::receive(long tag) {
    if (closed_) {
        return;
    }
    // Equal tags in a row share one entry: requests 7, 7, 9 are kept as (7, 2), (9, 1). A tag that
    // returns after another one starts a new entry, which preserves the order of requests.
    if (!requests_.empty() && requests_.back().first == tag) {
        ++requests_.back().second;
    } else {
        requests_.emplace_back(tag, 1);
    }
    scheduleRead();
}

void UdpSocket::scheduleRead() {
    if (!socket_ || readScheduled_) {
        return;
    }
    // One queued call serves any number of requests placed before it runs. Going through the loop
    // also means that receive does not call the delegate from inside itself. The flag is cleared
    // before deliver, so a request placed by the delegate can schedule the next pass.
    readScheduled_ = true;
    QMetaObject::invokeMethod(
        socket_.get(),
        [this] {
            readScheduled_ = false;
            deliver();
        },
        Qt::QueuedConnection);
}

void UdpSocket::readPending() {
    // Everything the socket holds is read at once: Qt signals a datagram only once it has been
    // read, so one left in the socket while no request waits would hold back all later ones.
    while (!closed_ && socket_->hasPendingDatagrams()) {
        QNetworkDatagram datagram = socket_->receiveDatagram();
        if (!datagram.isValid()) {
            break;
        }
        // With 4194000 bytes held and a limit of 4194304, a datagram of 500 bytes is dropped,
        // while a later one of 200 still fits.
        if (incomingBytes_ + datagram.data().size() > kMaxQueuedBytes) {
            // Full, as a system buffer would be: the newest goes.
            continue;
        }
        incomingBytes_ += datagram.data().size();
        incoming_.push_back(std::move(datagram));
    }
    deliver();
}

void UdpSocket::deliver() {
    // A delegate that runs a nested loop gets no second datagram before it has answered the first.
    if (reading_ || !socket_) {
        return;
    }
    reading_ = true;
    while (!closed_ && !requests_.empty() && !incoming_.empty()) {
        const QNetworkDatagram datagram = std::move(incoming_.front());
        incoming_.pop_front();
        // The bytes leave the count before the callback, since a close inside it resets the count
        // to 0.
        incomingBytes_ -= datagram.data().size();
        const long tag = requests_.front().first;
        const bool done =
            delegate_ != nullptr &&
            delegate_->onUdpSocketDidReceiveData(*this, datagram.data(), tag,
                                                 datagram.senderAddress().toString(),
                                                 quint16(datagram.senderPort()));
        // The callback may have closed the socket and emptied the queue, so both are tested before
        // the front is touched. When it answers false, the datagram is used up but the request
        // stays for the next one.
        if (done && !closed_ && !requests_.empty() && --requests_.front().second == 0) {
            requests_.pop_front();
        }
    }
    reading_ = false;
}

bool UdpSocket::sendData(const QByteArray& data, const QString& host, quint16 port, long /*tag*/) {
    if (closed_ || !socket_ || data.isEmpty() || data.size() > kMaxDatagram) {
        return false;
    }
    QHostAddress address;
    if (!address.setAddress(host) || address.protocol() != QAbstractSocket::IPv4Protocol) {
        return false;
    }
    // True means queued, not sent. The write itself runs from the loop, and one scheduled call
    // covers all datagrams queued before it.
    outgoing_.push_back({data, address, port});
    if (!writeScheduled_) {
        writeScheduled_ = true;
        QMetaObject::invokeMethod(
            socket_.get(),
            [this] {
                writeScheduled_ = false;
                writeQueued();
            },
            Qt::QueuedConnection);
    }
    return true;
}

void UdpSocket::writeQueued() {
    while (!closed_ && !outgoing_.empty()) {
        const Outgoing& next = outgoing_.front();
        // Only a temporary error keeps the datagram at the front, which preserves the sending
        // order during the retry.
        if (socket_->writeDatagram(next.data, next.host, next.port) < 0 &&
            socket_->error() == QAbstractSocket::TemporaryError) {
            // The send buffer is full: keep the datagram and try again shortly.
            retry_->start(kRetryDelay);
            return;
        }
        // Written, or refused by the system for good (nothing reports that to the sender).
        outgoing_.pop_front();
    }
}

void UdpSocket::close() {
    if (closed_) {
        return;
    }
    // Set first, so that the operations refuse from here on. The socket_ object itself stays,
    // because close may be running inside one of its signals; its descriptor is closed through it,
    // as it owns that.
    closed_ = true;
    requests_.clear();
    outgoing_.clear();
    incoming_.clear();
    incomingBytes_ = 0;
    if (retry_) {
        retry_->stop();
    }
    if (socket_) {
        socket_->close();
    } else {
        ::close(descriptor_);
    }
    descriptor_ = -1;
}

bool UdpSocket::isClosed() const {
    return closed_;
}

} // namespace tavmesh::platform
