/*
 * Applies a request's options to real sockets that are never connected, and reads them back from
 * the kernel with `getsockopt`.
 */
#include "platform/net/SocketOptions.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

using tavmesh::platform::SocketOptions;
using tavmesh::platform::UrlRequest;
using namespace std::chrono_literals;

namespace {

int option(int socket, int level, int name) {
    // If the read fails, the -1 stays and the caller's comparison fails as well.
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(socket, level, name, &value, &length), 0);
    return value;
}

struct Socket {
    explicit Socket(int family) : fd(::socket(family, SOCK_STREAM, 0)) {}
    ~Socket() {
        // `socket` gives -1 for a family the machine lacks, and then there is nothing to close.
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int fd;
};

} // namespace

TEST(SocketOptionsTest, KeepAliveAndVoiceMarkingReachTheSocket) {
    UrlRequest request;
    request.keepAliveIdle = 30s;
    request.keepAliveInterval = 10s;
    request.serviceType = UrlRequest::ServiceType::Voice;
    Socket v4(AF_INET);
    ASSERT_GE(v4.fd, 0);
    SocketOptions::apply(v4.fd, AF_INET, request);
    EXPECT_EQ(option(v4.fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    // The kernel takes these two times in whole seconds, so 30s must arrive as 30 and 10s as 10.
    EXPECT_EQ(option(v4.fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(option(v4.fd, IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(option(v4.fd, IPPROTO_IP, IP_TOS), SocketOptions::kVoiceTrafficClass);
    EXPECT_EQ(option(v4.fd, SOL_SOCKET, SO_PRIORITY), SocketOptions::kVoicePriority);

    Socket v6(AF_INET6);
    // A machine without IPv6 skips this part, whereas a missing IPv4 socket above stops the test.
    if (v6.fd >= 0) {
        SocketOptions::apply(v6.fd, AF_INET6, request);
        EXPECT_EQ(option(v6.fd, IPPROTO_IPV6, IPV6_TCLASS), SocketOptions::kVoiceTrafficClass);
    }
}

TEST(SocketOptionsTest, AnOrdinaryRequestLeavesTheSocketAsItIs) {
    Socket plain(AF_INET);
    ASSERT_GE(plain.fd, 0);
    SocketOptions::apply(plain.fd, AF_INET, UrlRequest());
    // Zero is what a new socket starts with, so a default request must not turn on either option.
    EXPECT_EQ(option(plain.fd, SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_EQ(option(plain.fd, IPPROTO_IP, IP_TOS), 0);
}
