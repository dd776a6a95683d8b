#include "tests/server/RawClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavmesh::test {

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

} // namespace

RawClient::RawClient(quint16 port, int receiveBuffer, bool connectAtOnce) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && receiveBuffer > 0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    if (connectAtOnce) {
        connect();
    }
}

std::unique_ptr<RawClient> RawClient::from(const char* sourceAddress, quint16 port) {
    auto client = std::make_unique<RawClient>(port, 0, false);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (client->fd_ < 0 || ::inet_pton(AF_INET, sourceAddress, &source.sin_addr) != 1 ||
        ::bind(client->fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
        client->close();
        return client;
    }
    client->connect();
    return client;
}

bool RawClient::connect() {
    if (fd_ < 0 || connected_) {
        return connected_;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (!connected_) {
        close();
    }
    return connected_;
}

RawClient::~RawClient() {
    close();
}

void RawClient::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    connected_ = false;
}

bool RawClient::send(const QByteArray& bytes) {
    qsizetype sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += n;
    }
    return fd_ >= 0;
}

QByteArray RawClient::readUntil(const QByteArray& marker, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    char chunk[16384];
    while (fd_ >= 0 && !received_.contains(marker)) {
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, remainingMs(deadline));
        if (ready <= 0) {
            break;
        }
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            break;
        }
        received_.append(chunk, n);
    }
    return received_;
}

bool RawClient::waitClosed(std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    char chunk[16384];
    while (fd_ >= 0) {
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, remainingMs(deadline));
        if (ready <= 0) {
            return false;
        }
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return true;
        }
        received_.append(chunk, n);
    }
    return true;
}

QByteArray RawClient::postHead(const QString& path, const QByteArray& headers) {
    return "POST " + path.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

} // namespace tavmesh::test
