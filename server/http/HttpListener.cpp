/*
 * Opens one listening socket and turns what it accepts into sessions. listen() binds synchronously
 * and fixes the port and name; accept() then keeps a single accept pending, whose result goes
 * through onAccept(), the cap check, admit() and startSession(). A failed accept returns to
 * accept() by way of the retry timer. These handlers run on the acceptor's strand, so the counters
 * and the delay need no lock. Pending handlers hold the listener by shared_ptr, so it must be
 * owned by one, and listen() must succeed before start().
 */
#include "server/http/HttpListener.h"

#include "server/http/IoLoopPool.h"
#include "server/http/SourceAddress.h"

#include <fcntl.h>

namespace tavmesh::server {

namespace {
constexpr const char* kFunction = "-[HttpListener accept]";
constexpr const char* kRefusedAtShare =
    "Connections from %1 beyond its share of %2 are closed on %3 (%4 so far)";

// A process the server's process starts (a test's peers, a helper) must not hold the server's
// sockets: a listener it held would keep the port from a restarted server, a connection it held
// would stay open after the server closed it.
void closeOnExec(int descriptor) {
    const int flags = ::fcntl(descriptor, F_GETFD);
    // The flags are read first so that setting this one keeps the others; when the read fails (-1)
    // the descriptor is left as it is.
    if (flags >= 0) {
        ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
    }
}
} // namespace

// The timer takes its executor from the acceptor, so acceptor_ must stay declared before
// retryTimer_.
HttpListener::HttpListener(IoLoopPool& loops, net::ssl::context* tls,
                           std::shared_ptr<HttpSessionEnvironment> environment)
    : loops_(loops), tls_(tls), environment_(std::move(environment)), acceptor_(net::make_strand(loops.first())),
      retryTimer_(acceptor_.get_executor()) {}

// Each step runs only if those before it succeeded, and the options are set before bind, where
// they take effect. On failure the acceptor is closed again and the first error returned.
beast::error_code HttpListener::listen(const net::ip::tcp::endpoint& endpoint) {
    beast::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) {
        closeOnExec(acceptor_.native_handle());
        acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    }
    if (!ec && endpoint.address().is_v6()) {
        // "::" then means IPv6 alone, as it reads, and can stand beside "0.0.0.0".
        acceptor_.set_option(net::ip::v6_only(true), ec);
    }
    if (!ec) {
        acceptor_.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor_.listen(net::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        // Closing reports into its own variable, so the error that stopped the setup still reaches
        // the caller.
        beast::error_code ignored;
        acceptor_.close(ignored);
        return ec;
    }
    // Read back from the socket, because an endpoint with port 0 gets its real port only at bind.
    port_ = acceptor_.local_endpoint(ec).port();
    const QString address = QString::fromStdString(endpoint.address().to_string());
    // For example "HTTPS [::1] port 8443": the brackets keep an IPv6 address apart from what
    // follows.
    name_ = QStringLiteral("%1 %2 port %3")
                .arg(tls_ ? QStringLiteral("HTTPS") : QStringLiteral("HTTP"),
                     endpoint.address().is_v6() ? QLatin1Char('[') + address + QLatin1Char(']') : address)
                .arg(port_);
    return ec;
}

// May be called from any thread: the close is posted to the strand, where it cannot run beside an
// accept handler.
void HttpListener::stop() {
    net::post(acceptor_.get_executor(), [self = shared_from_this()] {
        beast::error_code ignored;
        self->acceptor_.close(ignored);
        self->retryTimer_.cancel();
    });
}

void HttpListener::accept() {
    // The new socket gets a strand of its own on the next loop, while this handler still runs on
    // the acceptor's strand.
    acceptor_.async_accept(net::make_strand(loops_.next()),
                           [self = shared_from_this()](beast::error_code ec, net::ip::tcp::socket socket) {
                               self->onAccept(ec, std::move(socket));
                           });
}

void HttpListener::onAccept(beast::error_code ec, net::ip::tcp::socket socket) {
    // The second test catches an accept that had already succeeded when stop() closed the
    // acceptor; its socket closes as it goes out of scope.
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) {
        return;
    }
    if (ec) {
        retryAccept(ec);
        return;
    }
    closeOnExec(socket.native_handle());
    endBurst(failedAccepts_, "Accepting connections on %1 again after %2 failed attempts");
    retryDelay_ = kFirstAcceptRetry;
    // With a cap of 2 and two connections open, the third is closed here.
    if (environment_->connections.load() >= environment_->limits.maxConnections) {
        beast::error_code ignored;
        socket.close(ignored);
        if (refusedConnections_++ == 0) {
            environment_->log->warnMessage(
                QStringLiteral("%1 open connections, the limit: new connections on %2 are closed")
                    .arg(environment_->limits.maxConnections)
                    .arg(name_),
                kFunction);
        }
    } else {
        endBurst(refusedConnections_, "Taking connections on %1 again after closing %2");
        admit(std::move(socket));
    }
    // Asks for the next connection whether this one was admitted or closed; the error path above
    // leaves that to the timer.
    accept();
}

// Within its address's share, or closed at once as at the cap: the address learns it now, and
// every other address keeps its room.
void HttpListener::admit(net::ip::tcp::socket socket) {
    beast::error_code ec;
    const net::ip::tcp::endpoint remote = socket.remote_endpoint(ec);
    // The peer may already be gone, and without its address there is no share to count it against.
    if (ec) {
        socket.close(ec);
        return;
    }
    const QString source = SourceAddress::of(remote.address());
    std::optional<ConnectionShares::Ticket> ticket = environment_->shares->admit(source);
    if (!ticket) {
        socket.close(ec);
        if (environment_->refusedAtShare.count()) {
            environment_->log->warnMessage(QString::fromLatin1(kRefusedAtShare)
                                               .arg(source)
                                               .arg(environment_->shares->limits().perAddress)
                                               .arg(name_)
                                               .arg(environment_->refusedAtShare.total()),
                                           kFunction);
        }
        return;
    }
    startSession(std::move(socket), std::move(*ticket));
}

void HttpListener::endBurst(qint64& count, const char* line) {
    if (count > 0) {
        environment_->log->infoMessage(QString::fromLatin1(line).arg(name_).arg(count), kFunction);
        count = 0;
    }
}

// Accepting at once again would spin: the waiting connection stays ready while descriptors lack.
void HttpListener::retryAccept(beast::error_code ec) {
    if (failedAccepts_++ == 0) {
        environment_->log->warnMessage(QStringLiteral("Cannot accept connections on %1: %2; retrying")
                                           .arg(name_, QString::fromStdString(ec.message())),
                                       kFunction);
    }
    retryTimer_.expires_after(retryDelay_);
    // Successive failures wait 10, 20, 40 and so on to 640 ms, then 1000 ms each time, as 1280 is
    // cut to the longest.
    retryDelay_ = std::min(retryDelay_ * 2, kLongestAcceptRetry);
    retryTimer_.async_wait([self = shared_from_this()](beast::error_code timerError) {
        // A timer that expired just before stop() cancelled it still reports no error, so the
        // acceptor is checked as well.
        if (!timerError && self->acceptor_.is_open()) {
            self->accept();
        }
    });
}

// The listener keeps no reference to the session: once start() returns, it lives only by what its
// own pending work holds.
void HttpListener::startSession(net::ip::tcp::socket socket, ConnectionShares::Ticket ticket) {
    if (tls_) {
        std::make_shared<HttpSession<TlsStream>>(TlsStream(std::move(socket), *tls_), environment_,
                                                 std::move(ticket))
            ->start();
    } else {
        std::make_shared<HttpSession<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), environment_,
                                                         std::move(ticket))
            ->start();
    }
}

} // namespace tavmesh::server
