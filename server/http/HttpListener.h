#pragma once

#include "server/http/HttpSession.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace tavmesh::server {

class IoLoopPool;

// Accepts connections on one address and port and starts a session, plain or TLS, for each.
// At the connection cap, or beyond its address's share (ConnectionShares), a new connection is
// closed at once, so that its client learns it now rather than at its time-out. A failing accept
// (out of descriptors) is retried after a pause that grows while it keeps failing; each burst of
// failures or refusals at the cap logs one line and one at its end, the refusals at a share a line
// at most every 10 s (DropCounter).
class HttpListener : public std::enable_shared_from_this<HttpListener> {
public:
    static constexpr std::chrono::milliseconds kFirstAcceptRetry{10};
    static constexpr std::chrono::milliseconds kLongestAcceptRetry{1000};

    // tls null: plain HTTP. The acceptor is on the pool's first loop, each connection on the next.
    HttpListener(IoLoopPool& loops, net::ssl::context* tls,
                 std::shared_ptr<HttpSessionEnvironment> environment);
    beast::error_code listen(const net::ip::tcp::endpoint& endpoint);
    void start() { accept(); }
    void stop();
    quint16 port() const { return port_; }
    const QString& name() const { return name_; }

private:
    void accept();
    void onAccept(beast::error_code ec, net::ip::tcp::socket socket);
    void retryAccept(beast::error_code ec);
    void admit(net::ip::tcp::socket socket);
    void startSession(net::ip::tcp::socket socket, ConnectionShares::Ticket ticket);
    // The line at the end of a burst of failures or refusals (name, then count); the count starts over.
    void endBurst(qint64& count, const char* line);

    IoLoopPool& loops_;
    net::ssl::context* tls_;
    const std::shared_ptr<HttpSessionEnvironment> environment_;
    net::ip::tcp::acceptor acceptor_;
    net::steady_timer retryTimer_;
    quint16 port_ = 0;
    QString name_;
    // On the acceptor's strand.
    std::chrono::milliseconds retryDelay_ = kFirstAcceptRetry;
    qint64 failedAccepts_ = 0;
    qint64 refusedConnections_ = 0;
};

} // namespace tavmesh::server
