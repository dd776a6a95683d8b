/*
 * Plays another device on the network over a plain UDP socket. Sending encodes a message, cuts it
 * into numbered datagrams and sends them from the caller's thread. A thread of its own receives
 * datagrams, collects them until a message is whole, records it and may answer it through the same
 * sending path. The recorded messages and the answers are shared between threads under a mutex,
 * while half-collected messages belong to the receiving thread alone.
 */
#include "tests/support/LanPeer.h"

#include <QHash>
#include <QMap>
#include <QtEndian>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavmesh::test {

namespace {

// The header is four big-endian 32-bit numbers: message id at 0, fragment number at 4, piece size
// at 8 and fragment count at 12.
constexpr int kHeader = 16;
constexpr int kPiece = 1000;

// The datagram must hold at least offset + 4 bytes; nothing is checked here.
qint32 field(const QByteArray& datagram, int offset) {
    return qFromBigEndian<qint32>(datagram.constData() + offset);
}

sockaddr_in addressOf(const QString& host, quint16 port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_aton(host.toLatin1().constData(), &address.sin_addr);
    return address;
}

} // namespace

quint16 LanPeer::freePort() {
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Port 0 lets the system pick a free port, which getsockname then reports. The probe is closed
    // before returning, so the port is not reserved for the caller.
    sockaddr_in address = addressOf(QStringLiteral("0.0.0.0"), 0);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

LanPeer::LanPeer(quint16 port, const QString& senderId) : port_(port), senderId_(senderId) {
    socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Address reuse lets this socket share the port with others that set it too, and without the
    // broadcast option the system refuses to send to a broadcast address.
    const int on = 1;
    ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(socket_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in address = addressOf(QStringLiteral("0.0.0.0"), port);
    ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Started last, because the thread uses the socket at once.
    thread_ = std::thread([this] { run(); });
}

LanPeer::~LanPeer() {
    // The order matters: the thread sees the flag within about 50 ms, the poll time-out, and the
    // socket is closed only after the thread has stopped using it.
    stop_ = true;
    thread_.join();
    ::close(socket_);
}

void LanPeer::answerWith(const QStringList& descriptions) {
    std::lock_guard lock(mutex_);
    answers_ = descriptions;
}

QList<QByteArray> LanPeer::cut(const QByteArray& bytes, qint32 messageId) {
    QList<QByteArray> datagrams;
    // Rounds up: 2500 bytes give three pieces of 1000, 1000 and 500. Empty input gives no
    // datagrams at all.
    const qint32 count = qint32((bytes.size() + kPiece - 1) / kPiece);
    for (qint32 number = 0; number < count; ++number) {
        const QByteArray piece = bytes.mid(qsizetype(number) * kPiece, kPiece);
        QByteArray datagram(kHeader, '\0');
        qToBigEndian(messageId, datagram.data());
        qToBigEndian(number, datagram.data() + 4);
        qToBigEndian(qint32(piece.size()), datagram.data() + 8);
        qToBigEndian(count, datagram.data() + 12);
        datagrams.append(datagram + piece);
    }
    return datagrams;
}

void LanPeer::send(const NetworkMessageXml& message, const QString& host) {
    for (const QByteArray& datagram : cut(message.encode(), nextId_++)) {
        sendDatagram(datagram, host);
    }
}

void LanPeer::sendDatagram(const QByteArray& datagram, const QString& host) {
    const sockaddr_in to = addressOf(host, port_);
    ::sendto(socket_, datagram.constData(), size_t(datagram.size()), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
}

QList<std::shared_ptr<NetworkMessageXml>> LanPeer::heard() {
    std::lock_guard lock(mutex_);
    return heard_;
}

// Looks at everything heard so far, including messages from before the call, and removes nothing,
// so a second call can return the same message. It checks at least once even with a zero time-out.
std::shared_ptr<NetworkMessageXml> LanPeer::waitFor(const QString& operation, const QString& type,
                                                    std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        for (const auto& message : heard()) {
            if (message->msgOperation() == operation && message->msgType() == type) {
                return message;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return nullptr;
}

void LanPeer::run() {
    QByteArray buffer(65536, '\0');
    while (!stop_) {
        pollfd ready{socket_, POLLIN, 0};
        // A time-out or an error goes back to the loop's condition, so a silent network cannot
        // hold up the destructor.
        if (::poll(&ready, 1, 50) <= 0) {
            continue;
        }
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t received = ::recvfrom(socket_, buffer.data(), size_t(buffer.size()), 0,
                                            reinterpret_cast<sockaddr*>(&from), &length);
        // Shorter datagrams are dropped, which keeps the header reads in take() within bounds.
        if (received >= kHeader) {
            take(buffer.left(received), QString::fromLatin1(inet_ntoa(from.sin_addr)));
        }
    }
}

void LanPeer::take(const QByteArray& datagram, const QString& source) {
    const qint32 id = field(datagram, 0);
    const qint32 number = field(datagram, 4);
    const qint32 count = field(datagram, 12);
    if (count < 1 || number < 0 || number >= count) {
        return;
    }
    // Keyed by sender as well as id, since two devices may use the same id at the same time.
    const QString key = QStringLiteral("%1/%2/%3").arg(source).arg(id).arg(count);
    QMap<qint32, QByteArray>& fragments = pending_[key];
    // A repeated fragment replaces its earlier copy, so it does not count twice towards the total.
    fragments.insert(number, datagram.mid(kHeader));
    if (fragments.size() < count) {
        return;
    }
    QByteArray whole;
    // The map iterates by fragment number, so pieces join in the right order even if they arrived
    // as 2, 0, 1.
    for (const QByteArray& piece : std::as_const(fragments)) {
        whole += piece;
    }
    pending_.remove(key);
    auto message = NetworkMessageXml::create(whole);
    // Broadcasts also reach the socket that sent them, so messages with this peer's own sender id
    // are ignored.
    if (message && message->senderId() != senderId_) {
        handle(message);
    }
}

void LanPeer::handle(const std::shared_ptr<NetworkMessageXml>& message) {
    QStringList answers;
    {
        std::lock_guard lock(mutex_);
        heard_.append(message);
        // Copied so that the lock is released before anything is sent.
        answers = answers_;
    }
    if (message->msgOperation() != QLatin1String("Discover") ||
        message->msgType() != QLatin1String(kMsgTypeRequest) || answers.isEmpty()) {
        return;
    }
    // Carries the request's message id, so the asker can match the response to it. It is
    // broadcast, not sent to the asker alone.
    NetworkMessageXml response(message->msgID(), QStringLiteral("Discover"), QString::fromLatin1(kMsgTypeResponse),
                               senderId_);
    for (const QString& text : answers) {
        response.addPayload(text);
    }
    send(response);
}

} // namespace tavmesh::test
