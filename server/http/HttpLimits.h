#pragma once

#include <QtGlobal>
#include <chrono>

namespace tavmesh::server {

// The limits of the HTTP front that a deployment sets. Connections that a servlet holds open on
// purpose (a streamed request body, a deferred reply, a frame stream) count against the connection
// cap, but neither the request deadline nor the held-body cap applies to them: they are bounded by
// the servlet's own rules.
struct HttpLimits {
    // Room for thousands of held long polls and voice streams beside ordinary requests.
    static constexpr int kDefaultMaxConnections = 10000;
    static constexpr std::chrono::seconds kDefaultIdleTimeout{60};
    static constexpr std::chrono::seconds kDefaultRequestTimeout{60};
    // Clients send their header at once: a connection that takes longer only holds a place.
    static constexpr std::chrono::seconds kDefaultHeaderTimeout{10};
    // A tenth of the connections for one address, more than the members of a room behind one
    // address hold beside their polls and streams, which count against their logins.
    static constexpr int kDefaultMaxConnectionsPerAddress = 1000;
    // What a login's polls and streams may take off its addresses' counts: every password client
    // is the one shared login.
    static constexpr int kDefaultMaxConnectionsPerLogin = 2000;
    static constexpr std::chrono::seconds kDefaultWriteTimeout{60};
    static constexpr qint64 kDefaultMaxHeldBodyBytes = 128LL * 1024 * 1024;
    // Four replies of the largest size a client reads.
    static constexpr qint64 kDefaultMaxPendingReplyBytes = 256LL * 1024 * 1024;

    // Open connections; a connection beyond it is closed as soon as it is accepted.
    int maxConnections = kDefaultMaxConnections;
    // Connections from one source address (an IPv6 one by its network), and connections holding
    // requests of one login that count against it instead (ConnectionShares); a connection beyond
    // its address's share is closed as soon as it is accepted.
    int maxConnectionsPerAddress = kDefaultMaxConnectionsPerAddress;
    int maxConnectionsPerLogin = kDefaultMaxConnectionsPerLogin;
    // From the accept (its TLS handshake included) to the end of the first request's header, and
    // from the first byte of a later request to the end of its header.
    std::chrono::milliseconds headerTimeout = kDefaultHeaderTimeout;
    // A kept-alive connection waits this long for the first byte of its next request.
    std::chrono::milliseconds idleTimeout = kDefaultIdleTimeout;
    // From the first byte of a request to the end of its header and of a body the server holds.
    std::chrono::milliseconds requestTimeout = kDefaultRequestTimeout;
    // For the whole of one reply to be written, and for each write of a frame stream (never its
    // whole length: its servlet ends a stream that carries nothing).
    std::chrono::milliseconds writeTimeout = kDefaultWriteTimeout;
    // The bytes of unfinished request bodies held across all connections; a new body beyond it
    // is answered 503.
    qint64 maxHeldBodyBytes = kDefaultMaxHeldBodyBytes;
    // The bytes of replies being built or waiting to be written across all connections; a new
    // large reply beyond it is refused (ReplyByteCap).
    qint64 maxPendingReplyBytes = kDefaultMaxPendingReplyBytes;
};

} // namespace tavmesh::server
