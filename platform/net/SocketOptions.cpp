/*
 * Translates a request's keep-alive times and service type into socket options; a request with
 * neither leaves the socket untouched.
 */
#include "platform/net/SocketOptions.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace tavmesh::platform {

namespace {
void setInt(int socket, int level, int name, int value) {
    // Best effort: a system without the option carries the exchange all the same.
    (void)::setsockopt(socket, level, name, &value, sizeof value);
}
} // namespace

void SocketOptions::apply(int socket, int family, const UrlRequest& request) {
    if (request.keepAliveIdle.count() > 0) {
        setInt(socket, SOL_SOCKET, SO_KEEPALIVE, 1);
        setInt(socket, IPPROTO_TCP, TCP_KEEPIDLE, int(request.keepAliveIdle.count()));
        // Without an interval of its own the probe spacing is the idle time: idle 30 and interval
        // 0 give probes 30 seconds apart.
        const auto interval = request.keepAliveInterval.count() > 0 ? request.keepAliveInterval
                                                                     : request.keepAliveIdle;
        setInt(socket, IPPROTO_TCP, TCP_KEEPINTVL, int(interval.count()));
    }
    if (request.serviceType == UrlRequest::ServiceType::Voice) {
        if (family == AF_INET6) {
            setInt(socket, IPPROTO_IPV6, IPV6_TCLASS, kVoiceTrafficClass);
        } else {
            setInt(socket, IPPROTO_IP, IP_TOS, kVoiceTrafficClass);
        }
        // Set after IP_TOS, because on Linux setting that option also derives the socket's
        // priority from its value and would overwrite this one.
        setInt(socket, SOL_SOCKET, SO_PRIORITY, kVoicePriority);
    }
}

} // namespace tavmesh::platform
