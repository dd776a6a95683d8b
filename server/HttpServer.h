#pragma once

#include "core/LoggableObject.h"
#include "server/HttpSessionEnvironment.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}
} // namespace boost::asio

namespace tavmesh::server {

class HttpListener;

// The HTTP and HTTPS front of the server: one pool of threads running Asio, serving every
// connection through the router.
class HttpServer : public LoggableObject {
public:
    struct Options {
        QString address = QStringLiteral("127.0.0.1");
        // 0 picks a free port; -1 leaves the listener off.
        int httpPort = -1;
        int httpsPort = -1;
        // PEM: the server's certificate (and any chain after it) and its private key.
        QByteArray tlsCertificateChain;
        QByteArray tlsPrivateKey;
        int threads = 2;
    };

    HttpServer(std::shared_ptr<const ServletRouter> router, HttpExchange::SessionLookup sessions);
    ~HttpServer() override;

    bool start(const Options& options, QString* error = nullptr);
    // Closes the listeners and every connection, and joins the pool. Safe to call twice.
    void stop();
    // The bound ports, 0 for a listener that is off.
    quint16 httpPort() const;
    quint16 httpsPort() const;

private:
    std::shared_ptr<HttpSessionEnvironment> environment_;
    std::unique_ptr<boost::asio::io_context> io_;
    std::unique_ptr<boost::asio::ssl::context> tls_;
    std::shared_ptr<HttpListener> plainListener_;
    std::shared_ptr<HttpListener> tlsListener_;
    std::vector<std::thread> threads_;
};

} // namespace tavmesh::server
