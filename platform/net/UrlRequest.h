#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <chrono>
#include <memory>

namespace tavmesh::platform {

class BoundStreamPair;

// What one HTTP exchange sends. Only http and https URLs are accepted; redirects are never followed.
struct UrlRequest {
    enum class Method { Get, Post };

    QString url;
    Method method = Method::Post;
    // A fixed body; ignored when bodyStream is set.
    QByteArray body;
    // A body of unknown length read from the pair's reading end, sent with chunked transfer encoding.
    std::shared_ptr<BoundStreamPair> bodyStream;
    // Extra header lines, in order; they replace the client's own header of the same name.
    QList<QPair<QByteArray, QByteArray>> headers;
    // The exchange fails when nothing moves in either direction for this long; zero waits forever.
    std::chrono::milliseconds idleTimeout{0};
    // TCP keep-alive probes while the connection is idle: the first after keepAliveIdle, then one every
    // keepAliveInterval until the peer answers or the system gives up. Zero leaves them off. They find
    // a peer that went away on an exchange that may rightly stay silent for a long time.
    std::chrono::seconds keepAliveIdle{0};
    std::chrono::seconds keepAliveInterval{0};
    // The kind of network service the exchange asks for; Voice marks its packets for low delay.
    enum class ServiceType { Default, Voice };
    ServiceType serviceType = ServiceType::Default;
    // The HTTP proxy to go through ("http://host:port"); empty goes direct. The environment's proxy
    // variables are never used.
    QString proxy;
};

} // namespace tavmesh::platform
