/*
 * Brings up the HTTP and HTTPS listeners together and takes them down in a fixed order. start()
 * creates the loops, resolves the addresses, fills the environment that listeners and sessions
 * share, binds the wanted ports through listenAll(), and only then lets the listeners accept and
 * runs the loops. A failure once the loops exist is unwound by stop(), which the destructor calls
 * too. A null loops_ marks the stopped state, so stop() can be repeated and start() can follow it.
 */
#include "server/http/HttpServer.h"

#include "server/http/HttpListener.h"
#include "server/http/IoLoopPool.h"
#include "server/http/TlsSettings.h"

#include <boost/asio/io_context.hpp>
#include <sys/resource.h>

namespace tavmesh::server {

namespace {

constexpr const char* kFunction = "-[HttpServer start]";
// Attempts at one free port for every address when the port is left to the system.
constexpr int kSharedPortAttempts = 10;

// Callers that do not want the reason may pass null.
void setError(QString* error, const QString& text) {
    if (error) {
        *error = text;
    }
}

// The chain is loaded before the key, so that OpenSSL can reject here a key that does not belong
// to the certificate, rather than let handshakes fail later. Both are expected as PEM.
bool loadTls(net::ssl::context& tls, const QByteArray& chain, const QByteArray& key, QString* error) {
    QString reason;
    if (!TlsSettings::apply(tls, &reason)) {
        setError(error, QStringLiteral("cannot set up TLS: %1").arg(reason));
        return false;
    }
    beast::error_code ec;
    tls.use_certificate_chain(net::buffer(chain.constData(), std::size_t(chain.size())), ec);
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

// Every address the texts stand for, in order, each once.
bool resolve(net::io_context& io, const QStringList& texts, std::vector<net::ip::address>* addresses,
             QString* error) {
    // Only the blocking resolve is used, so this works before any thread runs the loops.
    net::ip::tcp::resolver resolver(io);
    for (const QString& text : texts) {
        beast::error_code ec;
        std::vector<net::ip::address> found;
        // A literal address is taken as it is, without a name lookup.
        const net::ip::address literal = net::ip::make_address(text.toStdString(), ec);
        if (!ec) {
            found.push_back(literal);
        } else {
            const auto results = resolver.resolve(text.toStdString(), "", ec);
            for (const auto& entry : results) {
                found.push_back(entry.endpoint().address());
            }
            if (ec || found.empty()) {
                setError(error, QStringLiteral("cannot resolve the address %1").arg(text));
                return false;
            }
        }
        for (const net::ip::address& address : found) {
            if (std::find(addresses->begin(), addresses->end(), address) == addresses->end()) {
                addresses->push_back(address);
            }
        }
    }
    if (addresses->empty()) {
        setError(error, QStringLiteral("no address to listen on"));
        return false;
    }
    return true;
}

// The errors that skipMissing may pass over: the machine lacks the address or its whole family. A
// port in use is not among them.
bool isMissingAddress(const beast::error_code& ec) {
    return ec == boost::system::errc::address_not_available || ec == net::error::address_family_not_supported;
}

QString describe(const net::ip::address& address, int port, const beast::error_code& ec) {
    return QStringLiteral("cannot listen on %1 port %2: %3")
        .arg(QString::fromStdString(address.to_string()))
        .arg(port)
        .arg(QString::fromStdString(ec.message()));
}

} // namespace

// Sets only what stays the same between starts; start() fills in the limits, shares and host
// names.
HttpServer::HttpServer(std::shared_ptr<const ServletRouter> router, HttpExchange::SessionLookup sessions)
    : LoggableObject(QStringLiteral("HttpServer")), environment_(std::make_shared<HttpSessionEnvironment>()) {
    environment_->router = std::move(router);
    environment_->sessions = std::move(sessions);
    environment_->log = TavLogger::getLogFor(QStringLiteral("HttpSession"));
}

HttpServer::~HttpServer() {
    stop();
}

// Every connection takes a descriptor: a cap above what the process may open would turn into
// failing accepts.
int HttpServer::connectionLimit(int wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return wanted;
    }
    // Converted to a signed type before subtracting, so a limit below the reserve gives a negative
    // room, which becomes 1 below, instead of wrapping round to a huge one.
    const auto room = qint64(limit.rlim_cur) - kReservedFileDescriptors;
    if (room >= wanted) {
        return wanted;
    }
    const int capped = int(std::max<qint64>(1, room));
    log()->warnMessage(QStringLiteral("The open-file limit of %1 allows %2 connections, not %3: raise the "
                                      "limit (ulimit -n) for more")
                           .arg(qint64(limit.rlim_cur))
                           .arg(capped)
                           .arg(wanted),
                       kFunction);
    return capped;
}

// Binds every address to the same port, or leaves no listener behind. With port 0 the first
// address gets a free port, say 49152, and the later ones must then take 49152 as well; if one
// finds it in use, all are dropped and the next attempt starts again from port 0.
bool HttpServer::listenAll(const std::vector<net::ip::address>& addresses, int port, net::ssl::context* tls,
                           bool skipMissing, Listeners* listeners, QString* error) {
    for (int attempt = 0; attempt < kSharedPortAttempts; ++attempt) {
        listeners->clear();
        int boundPort = port;
        beast::error_code failure;
        QString failureText;
        QStringList skipped;
        for (const net::ip::address& address : addresses) {
            auto listener = std::make_shared<HttpListener>(*loops_, tls, environment_);
            const beast::error_code ec = listener->listen({address, quint16(boundPort)});
            if (!ec) {
                // Changes nothing for a fixed port; for port 0 it carries the system's choice to
                // the remaining addresses.
                boundPort = listener->port();
                listeners->push_back(std::move(listener));
            } else if (skipMissing && isMissingAddress(ec)) {
                // Held back until the attempt succeeds, so attempts that are given up log nothing.
                skipped << describe(address, boundPort, ec);
            } else {
                failure = ec;
                failureText = describe(address, boundPort, ec);
                break;
            }
        }
        // Skipping every address is not success: at least one listener must be bound.
        if (!failure && !listeners->empty()) {
            for (const QString& line : skipped) {
                log()->warnMessage(line, kFunction);
            }
            return true;
        }
        // Another program took the free port of the first address on a later one: try another.
        const bool retry = port == 0 && failure == net::error::address_in_use && !listeners->empty();
        // Not started yet: dropping a listener closes its socket.
        listeners->clear();
        // A fixed port would fail the same way again, so only a port chosen by the system is
        // retried. When every address was skipped, the first skipped one gives the error text.
        if (!retry) {
            setError(error,
                     failure ? failureText : skipped.value(0, QStringLiteral("no address to listen on")));
            return false;
        }
    }
    setError(error, QStringLiteral("cannot find a port free on every address"));
    return false;
}

// A negative port turns that protocol off, and 0 lets the system choose. The two checks before the
// loops are created return without stop(), so calling start() on a running server leaves it
// running.
bool HttpServer::start(const Options& options, QString* error) {
    if (loops_) {
        setError(error, QStringLiteral("already started"));
        return false;
    }
    if (options.httpPort < 0 && options.httpsPort < 0) {
        setError(error, QStringLiteral("neither HTTP nor HTTPS is on"));
        return false;
    }
    loops_ = std::make_unique<IoLoopPool>(options.threads);
    // stop() closes the gate, so each start has to open it again.
    environment_->gate->open();
    std::vector<net::ip::address> addresses;
    if (!resolve(loops_->first(), options.addresses, &addresses, error)) {
        stop();
        return false;
    }
    // The environment is filled before the loops run, since the handlers of listeners and sessions
    // read it from then on.
    environment_->limits = options.limits;
    environment_->probePath = options.probePath;
    // The server's own names: its addresses as configured and its certificate's names.
    environment_->serviceHosts = std::make_shared<const ServiceHosts>(
        options.addresses, options.httpsPort >= 0 ? options.tlsCertificateChain : QByteArray());
    environment_->replyBytes->setLimit(options.limits.maxPendingReplyBytes, environment_->log);
    // Replaces the configured cap copied above. At least 1 is kept, because a cap of 0 would make
    // the listeners close every connection.
    environment_->limits.maxConnections = connectionLimit(std::max(1, options.limits.maxConnections));
    // Negative settings are raised to the lowest allowed: -5 for both becomes 1 per address and 0
    // per login.
    environment_->shares = std::make_shared<ConnectionShares>(ConnectionShares::Limits{
        std::max(1, options.limits.maxConnectionsPerAddress), std::max(0, options.limits.maxConnectionsPerLogin)});
    if (options.httpPort >= 0 && !listenAll(addresses, options.httpPort, nullptr,
                                            options.skipMissingAddresses, &plainListeners_, error)) {
        stop();
        return false;
    }
    if (options.httpsPort >= 0) {
        // Owned here, while the listeners keep only a raw pointer to it, so it has to outlive
        // them.
        tls_ = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
        // The HTTP listeners may be bound by now; a bad certificate or a taken HTTPS port gives
        // them up too.
        if (!loadTls(*tls_, options.tlsCertificateChain, options.tlsPrivateKey, error) ||
            !listenAll(addresses, options.httpsPort, tls_.get(), options.skipMissingAddresses, &tlsListeners_,
                       error)) {
            stop();
            return false;
        }
    }
    QStringList names;
    // Accepting begins only when every port is bound, so a start that fails has served nobody.
    // Clients that connect in between wait in the system's queue.
    for (const Listeners* listeners : {&plainListeners_, &tlsListeners_}) {
        for (const auto& listener : *listeners) {
            listener->start();
            names << listener->name();
        }
    }
    loops_->run([gate = environment_->gate] { gate->enterLoopThread(); });
    log()->infoMessage(QStringLiteral("Listening on %1; HTTP port %2, HTTPS port %3")
                           .arg(names.join(QStringLiteral(", ")))
                           .arg(httpPort())
                           .arg(httpsPort()),
                       kFunction);
    return true;
}

// Also cleans up after a start() that failed halfway, when some listeners or the TLS context may
// not exist.
void HttpServer::stop() {
    if (!loops_) {
        return;
    }
    for (const Listeners* listeners : {&plainListeners_, &tlsListeners_}) {
        for (const auto& listener : *listeners) {
            listener->stop();
        }
    }
    // Once the threads are joined no handler runs, so the lists can be cleared. A handler still
    // pending may hold its listener until the loops are reset below.
    loops_->stopAndJoin();
    plainListeners_.clear();
    tlsListeners_.clear();
    // Work of the servlets' own threads ends first (what it answers waits, unrun, in the stopped
    // loop); then no other thread may reach a connection while the loop goes.
    if (environment_->router) {
        environment_->router->drainServlets();
    }
    environment_->gate->close();
    // Destroying the loops destroys every pending handler, and with them the connections.
    loops_->reset();
    // Null again, which lets start() run once more. The TLS context goes last, after the listeners
    // and connections that used it.
    loops_.reset();
    tls_.reset();
}

// The port actually bound, which tells the caller what the system chose for port 0. The first
// listener speaks for all, as they share one port; 0 means HTTP is off or the server is stopped.
quint16 HttpServer::httpPort() const {
    return plainListeners_.empty() ? 0 : plainListeners_.front()->port();
}
quint16 HttpServer::httpsPort() const {
    return tlsListeners_.empty() ? 0 : tlsListeners_.front()->port();
}

} // namespace tavmesh::server
