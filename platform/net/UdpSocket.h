#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QString>
#include <deque>
#include <memory>
#include <utility>

class QUdpSocket;
class QTimer;

namespace tavmesh::platform {

class UdpSocket;

// Receives what a UdpSocket reads, on the run loop of the thread that made the socket.
class UdpSocketDelegate {
public:
    virtual ~UdpSocketDelegate() = default;
    // One datagram for the oldest pending receive request, with its source as dotted text. True
    // ends that request; false keeps it waiting for the next datagram.
    virtual bool onUdpSocketDidReceiveData(UdpSocket& socket, const QByteArray& data, long tag,
                                           const QString& host, quint16 port) = 0;
};

// An asynchronous IPv4 UDP socket over Qt Network, driven by the run loop of the thread that made
// it: datagrams are handed over one per pending receive request and reach the delegate there (those
// that arrive while no request waits are kept, up to kMaxQueuedBytes);
// sends are queued and written from that loop. Every operation runs on that thread. The delegate
// is not owned.
class UdpSocket {
public:
    // The largest payload one IPv4 datagram can carry.
    static constexpr qsizetype kMaxDatagram = 65507;
    // Bytes read but not yet asked for that the socket keeps; later datagrams are dropped.
    static constexpr qsizetype kMaxQueuedBytes = 4 * 1024 * 1024;

    // Null when the system gives no socket.
    static std::unique_ptr<UdpSocket> create();
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    void setDelegate(UdpSocketDelegate* delegate) { delegate_ = delegate; }

    // Whether sends to broadcast addresses are allowed; false, with the error text, when the
    // system refuses the change.
    bool enableBroadcast(bool enable, QString* error);
    // Binds to the port on every local address (0: a port the system picks), with address reuse
    // set first so that several sockets can share the port; false with the error text.
    bool bindToPort(quint16 port, QString* error);
    // The bound port; 0 before binding.
    quint16 localPort() const;

    // Places one receive request; datagrams are handed over one at a time, oldest request first.
    void receive(long tag);
    // Queues the datagram for the dotted IPv4 host; false when refused (empty or oversized data,
    // a socket not bound or closed, a host that is not an IPv4 address).
    bool sendData(const QByteArray& data, const QString& host, quint16 port, long tag);

    void close();
    bool isClosed() const;

private:
    struct Outgoing {
        QByteArray data;
        QHostAddress host;
        quint16 port = 0;
    };

    explicit UdpSocket(int descriptor);
    void readPending();
    void scheduleRead();
    void deliver();
    void writeQueued();

    int descriptor_;
    bool closed_ = false;
    UdpSocketDelegate* delegate_ = nullptr;
    // Made when the socket is bound; owns the descriptor from then on.
    std::unique_ptr<QUdpSocket> socket_;
    std::unique_ptr<QTimer> retry_;
    // Pending receive requests, oldest first: runs of one tag as (tag, count), so that a
    // delegate that places a request for every datagram it keeps waiting costs no memory.
    std::deque<std::pair<long, qint64>> requests_;
    std::deque<Outgoing> outgoing_;
    std::deque<QNetworkDatagram> incoming_;
    qsizetype incomingBytes_ = 0;
    bool reading_ = false;
    bool readScheduled_ = false;
    bool writeScheduled_ = false;
};

} // namespace tavmesh::platform
