/*
 * Brings up the listeners and the thread pool that drives them, and takes both down again. start()
 * builds the io_context, binds the listeners that are switched on, queues their first accepts and
 * only then launches the threads. A failure on the way calls stop(), which also serves the
 * destructor, so a failed start leaves nothing behind and may be tried again. The environment is
 * filled in the constructor and then shared by all sessions of both listeners.
 */
#include "server/HttpServer.h"

#include "server/HttpListener.h"

#include <boost/asio/io_context.hpp>

namespace tavmesh::server {

namespace {

constexpr const char* kFunction = "-[HttpServer start]";

void setError(QString* error, const QString& text) {
    if (error) {
        *error = text;
    }
}

// Runs each step only while ec is clear, so the error text tells of the first step that failed.
// The options leave TLS 1.2 as the oldest version accepted.
bool loadTls(net::ssl::context& tls, const QByteArray& chain, const QByteArray& key, QString* error) {
    beast::error_code ec;
    tls.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                        net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                        net::ssl::context::no_tlsv1_1,
                    ec);
    if (!ec) {
        tls.use_certificate_chain(net::buffer(chain.constData(), std::size_t(chain.size())), ec);
    }
    if (!ec) {
        tls.use_private_key(net::buffer(key.constData(), std::size_t(key.size())), net::ssl::context::pem,
                            ec);
    }
    if (ec) {
        setError(error, QStringLiteral("cannot use the TLS certificate or key: %1")
                            .arg(QString::fromStdString(ec.message())));
        return false;
    }
    return true;
}

} // namespace

HttpServer::HttpServer(std::shared_ptr<const ServletRouter> router, HttpExchange::SessionLookup sessions)
    : LoggableObject(QStringLiteral("HttpServer")), environment_(std::make_shared<HttpSessionEnvironment>()) {
    environment_->router = std::move(router);
    environment_->sessions = std::move(sessions);
    environment_->log = TavLogger::getLogFor(QStringLiteral("HttpSession"));
}

HttpServer::~HttpServer() {
    stop();
}

bool HttpServer::start(const Options& options, QString* error) {
    // A live io_ marks the server as started; stop() clears it, after which start() works again.
    if (io_) {
        setError(error, QStringLiteral("already started"));
        return false;
    }
    beast::error_code ec;
    const net::ip::address address = net::ip::make_address(options.address.toStdString(), ec);
    if (ec) {
        setError(error, QStringLiteral("not an IP address: %1").arg(options.address));
        return false;
    }
    // At least one thread is used, so 0 or a negative count still gives a running server.
    io_ = std::make_unique<net::io_context>(std::max(1, options.threads));
    if (options.httpPort >= 0) {
        plainListener_ = std::make_shared<HttpListener>(*io_, nullptr, environment_);
        if (!plainListener_->listen({address, quint16(options.httpPort)}, error)) {
            stop();
            return false;
        }
    }
    if (options.httpsPort >= 0) {
        tls_ = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
        tlsListener_ = std::make_shared<HttpListener>(*io_, tls_.get(), environment_);
        if (!loadTls(*tls_, options.tlsCertificateChain, options.tlsPrivateKey, error) ||
            !tlsListener_->listen({address, quint16(options.httpsPort)}, error)) {
            stop();
            return false;
        }
    }
    if (!plainListener_ && !tlsListener_) {
        setError(error, QStringLiteral("neither HTTP nor HTTPS is on"));
        stop();
        return false;
    }
    // The accepts are queued before the threads start, because run() returns at once when the
    // context has no work.
    for (const auto& listener : {plainListener_, tlsListener_}) {
        if (listener) {
            listener->start();
        }
    }
    for (int i = 0; i < std::max(1, options.threads); ++i) {
        // The raw pointer stays valid because stop() joins these threads before it destroys the
        // context.
        threads_.emplace_back([io = io_.get()] { io->run(); });
    }
    log()->infoMessage(QStringLiteral("Listening on %1, HTTP port %2, HTTPS port %3")
                           .arg(options.address)
                           .arg(httpPort())
                           .arg(httpsPort()),
                       kFunction);
    return true;
}

// Must not be called from a pool thread, for instance inside a servlet: it joins the pool, and a
// thread cannot join itself.
void HttpServer::stop() {
    if (!io_) {
        return;
    }
    for (const auto& listener : {plainListener_, tlsListener_}) {
        if (listener) {
            listener->stop();
        }
    }
    io_->stop();
    for (std::thread& thread : threads_) {
        thread.join();
    }
    threads_.clear();
    // Our references go before the context does, because an acceptor must not outlive its
    // io_context.
    plainListener_.reset();
    tlsListener_.reset();
    // Destroying the context destroys every pending handler, and with them the connections.
    io_.reset();
    // Goes after the context, since a listener kept alive by a pending handler still points to it.
    tls_.reset();
}

quint16 HttpServer::httpPort() const {
    return plainListener_ ? plainListener_->port() : 0;
}
quint16 HttpServer::httpsPort() const {
    return tlsListener_ ? tlsListener_->port() : 0;
}

} // namespace tavmesh::server
