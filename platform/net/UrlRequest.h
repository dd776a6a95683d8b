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
    // The HTTP proxy to go through ("http://host:port"); empty goes direct. The environment's proxy
    // variables are never used.
    QString proxy;
};

} // namespace tavmesh::platform
