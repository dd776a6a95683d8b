#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <memory>
#include <utility>

namespace tavmesh::test {

// A plain TCP client for tests of the HTTP front, where what is sent, when, and whether the answer
// is read at all is the test's choice. Every wait has a deadline.
class RawClient {
public:
    // Connects to the loopback address (at once, or at connect()); receiveBuffer > 0 sets a small
    // receive buffer first.
    explicit RawClient(quint16 port, int receiveBuffer = 0, bool connectAtOnce = true);
    // From another loopback address (127.0.0.2, ...), as a second client machine would come.
    static std::unique_ptr<RawClient> from(const char* sourceAddress, quint16 port);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connect();
    bool connected() const { return connected_; }
    // Sends all bytes; false once the connection broke.
    bool send(const QByteArray& bytes);
    // Reads until the bytes read so far hold marker, the connection ends, or the time is up;
    // answers everything read so far.
    QByteArray readUntil(const QByteArray& marker,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Whether the server ended the connection (an end or a reset) within the time; reads and
    // drops whatever comes before.
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    const QByteArray& received() const { return received_; }
    // What was read so far, forgotten by the client: the next readUntil looks at new bytes only.
    QByteArray takeReceived() { return std::exchange(received_, {}); }
    void close();

    // A POST head of the request line and headers, with the blank line.
    static QByteArray postHead(const QString& path, const QByteArray& headers);

private:
    int fd_ = -1;
    quint16 port_;
    bool connected_ = false;
    QByteArray received_;
};

} // namespace tavmesh::test
