#pragma once

#include "core/LoggableObject.h"
#include "server/http/HttpSessionEnvironment.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

namespace boost::asio {
namespace ip {
class address;
}
namespace ssl {
class context;
}
} // namespace boost::asio

namespace tavmesh::server {

class HttpListener;
class IoLoopPool;

// The HTTP and HTTPS front of the server: one pool of threads, each running its own Asio loop,
// serving every connection through the router.
class HttpServer : public LoggableObject {
public:
    // Descriptors kept beside the connections (data and certificate files, the pool's own).
    static constexpr int kReservedFileDescriptors = 64;

    struct Options {
        // IP addresses or host names (each name stands for every address it resolves to).
        QStringList addresses{QStringLiteral("127.0.0.1")};
        // An address this host does not have is left out with a warning, as long as one remains.
        bool skipMissingAddresses = false;
        // 0 picks a free port (the same on every address); -1 leaves the listener off.
        int httpPort = -1;
        int httpsPort = -1;
        // PEM: the server's certificate (and any chain after it) and its private key.
        QByteArray tlsCertificateChain;
        QByteArray tlsPrivateKey;
        int threads = 2;
        HttpLimits limits;
        // A GET of this path is answered with HttpSessionEnvironment::kProbeText; empty: none is.
        QString probePath = QStringLiteral("/probe");
    };

    HttpServer(std::shared_ptr<const ServletRouter> router, HttpExchange::SessionLookup sessions);
    ~HttpServer() override;

    bool start(const Options& options, QString* error = nullptr);
    // Closes the listeners and every connection, and joins the pool; before the loop goes, the
    // servlets' own work ends (Servlet::drain) and no other thread reaches a connection any more.
    // Safe to call twice.
    void stop();
    // The bound ports, 0 for a listener that is off.
    quint16 httpPort() const;
    quint16 httpsPort() const;
    int openConnections() const { return environment_->connections.load(); }
    qint64 heldBodyBytes() const { return environment_->heldBodyBytes.load(); }
    qint64 pendingReplyBytes() const { return environment_->replyBytes->pending(); }

private:
    using Listeners = std::vector<std::shared_ptr<HttpListener>>;
    bool listenAll(const std::vector<boost::asio::ip::address>& addresses, int port,
                   boost::asio::ssl::context* tls, bool skipMissing, Listeners* listeners, QString* error);
    int connectionLimit(int wanted);

    std::shared_ptr<HttpSessionEnvironment> environment_;
    std::unique_ptr<IoLoopPool> loops_;
    std::unique_ptr<boost::asio::ssl::context> tls_;
    Listeners plainListeners_;
    Listeners tlsListeners_;
};

} // namespace tavmesh::server
