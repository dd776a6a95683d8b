#pragma once

#include "platform/net/UrlRequest.h"

namespace tavmesh::platform {

// The options a request asks of the socket that carries it, set on the socket before it connects.
class SocketOptions {
public:
    // Voice traffic: Expedited Forwarding (DSCP 46) in the IP header, and the highest priority an
    // unprivileged process may give its own packets.
    static constexpr int kVoiceTrafficClass = 46 << 2;
    static constexpr int kVoicePriority = 6;

    // Applies keep-alive and service type to the socket of the given address family (AF_INET or
    // AF_INET6). A setting the system refuses is left out: the exchange goes on without it.
    static void apply(int socket, int family, const UrlRequest& request);
};

} // namespace tavmesh::platform
