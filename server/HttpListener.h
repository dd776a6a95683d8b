#pragma once

#include "server/HttpSession.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

namespace tavmesh::server {

// Accepts connections on one address and port and starts a session, plain or TLS, for each.
class HttpListener : public std::enable_shared_from_this<HttpListener> {
public:
    // tls null: plain HTTP.
    HttpListener(net::io_context& io, net::ssl::context* tls,
                 std::shared_ptr<const HttpSessionEnvironment> environment);
    bool listen(const net::ip::tcp::endpoint& endpoint, QString* error);
    void start() { accept(); }
    void stop();
    quint16 port() const { return port_; }

private:
    void accept();
    void onAccept(beast::error_code ec, net::ip::tcp::socket socket);

    net::io_context& io_;
    net::ssl::context* tls_;
    const std::shared_ptr<const HttpSessionEnvironment> environment_;
    net::ip::tcp::acceptor acceptor_;
    quint16 port_ = 0;
};

} // namespace tavmesh::server
