/*
 * Opens, binds and listens on one endpoint, then runs an accept loop: each completed accept starts
 * a session and asks for the next one. listen() must succeed before start(), and a shared_ptr must
 * own the object, since the pending handler holds a reference to it. Closing the acceptor ends the
 * loop.
 */
#include "server/HttpListener.h"

namespace tavmesh::server {

HttpListener::HttpListener(net::io_context& io, net::ssl::context* tls,
                           std::shared_ptr<const HttpSessionEnvironment> environment)
    : io_(io), tls_(tls), environment_(std::move(environment)), acceptor_(net::make_strand(io)) {}

bool HttpListener::listen(const net::ip::tcp::endpoint& endpoint, QString* error) {
    beast::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) {
        acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor_.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor_.listen(net::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        if (error) {
            *error = QStringLiteral("cannot listen on %1 port %2: %3")
                         .arg(QString::fromStdString(endpoint.address().to_string()))
                         .arg(endpoint.port())
                         .arg(QString::fromStdString(ec.message()));
        }
        return false;
    }
    // Read back from the socket, because a requested port 0 lets the system choose one.
    port_ = acceptor_.local_endpoint(ec).port();
    return true;
}

void HttpListener::stop() {
    // Posted to the acceptor's strand, so the close cannot overlap onAccept().
    net::post(acceptor_.get_executor(), [self = shared_from_this()] {
        beast::error_code ignored;
        self->acceptor_.close(ignored);
    });
}

void HttpListener::accept() {
    // Each connection gets a strand of its own, so its handlers run one at a time while different
    // connections run in parallel.
    acceptor_.async_accept(net::make_strand(io_),
                           [self = shared_from_this()](beast::error_code ec, net::ip::tcp::socket socket) {
                               self->onAccept(ec, std::move(socket));
                           });
}

void HttpListener::onAccept(beast::error_code ec, net::ip::tcp::socket socket) {
    // Returning without another accept() ends the loop and releases the handler's reference.
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) {
        return;
    }
    // A failed accept starts no session, but the loop goes on.
    if (!ec) {
        if (tls_) {
            std::make_shared<HttpSession<TlsStream>>(TlsStream(std::move(socket), *tls_), environment_)
                ->start();
        } else {
            std::make_shared<HttpSession<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)),
                                                             environment_)
                ->start();
        }
    }
    accept();
}

} // namespace tavmesh::server
