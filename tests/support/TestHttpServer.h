#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavmesh::test {

// A scripted HTTP/HTTPS server on 127.0.0.1 and an ephemeral port, for tests. Every request runs
// the script on a thread of its connection; the script reads the body (whole or piece by piece as
// it arrives) and answers (whole, or chunk by chunk). Connections are kept alive between requests.
class TestHttpServer {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    class Exchange {
    public:
        virtual ~Exchange() = default;
        virtual std::string method() const = 0;
        virtual std::string target() const = 0;
        // Empty when the request has no such header; names are matched without regard to case.
        virtual std::string header(const std::string& name) const = 0;
        virtual bool hasHeader(const std::string& name) const = 0;
        // The next piece of the body as it arrives; nothing at its end (or on a broken connection).
        virtual std::optional<std::string> readSome() = 0;
        // The rest of the body.
        virtual std::string readBody() = 0;
        virtual void respond(int status, const std::string& body, const Headers& headers = {}) = 0;
        virtual void beginChunked(int status, const Headers& headers = {}) = 0;
        virtual bool writeChunk(const std::string& data) = 0;
        virtual void endChunked() = 0;
        // Sleeps; false when the server is being stopped meanwhile (then answer nothing more).
        virtual bool pause(std::chrono::milliseconds duration) = 0;
        // Drops the connection without (further) answer.
        virtual void closeConnection() = 0;
    };
    using Handler = std::function<void(Exchange&)>;

    static std::unique_ptr<TestHttpServer> startHttp(Handler handler);
    // The chain is the server's certificate followed by any intermediates, in PEM.
    static std::unique_ptr<TestHttpServer> startHttps(Handler handler, const QByteArray& certificateChainPem,
                                                      const QByteArray& privateKeyPem);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    void stop();
    quint16 port() const;
    // "http://127.0.0.1:<port><path>" (https for a TLS server); host may also be "localhost".
    QString url(const QString& path = QStringLiteral("/"),
                const QString& host = QStringLiteral("127.0.0.1")) const;
    int requestCount() const;
    int connectionCount() const;
    int handshakeFailures() const;

    struct Impl;

private:
    explicit TestHttpServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace tavmesh::test
