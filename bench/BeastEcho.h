// The floor of the request benchmarks over HTTPS: a bare Boost.Beast server with the reference
// server's certificate that answers each POST with its own body, and bare libcurl clients on one
// kept connection each posting a body of the request's size. What is left beside it is the cost of
// the client's and the server's own code over the same TLS. The echo serves each connection on a
// thread of its own, blocking; or, given a number of threads, on that many threads each running
// an Asio loop of its own, every connection on one of them for its whole life, dealt in turn, as
// the server's pool serves its connections, so that it takes no more cores than the server may.
#pragma once

#include "bench/BenchServer.h"
#include "server/http/TlsSettings.h"

#include <QDir>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <curl/curl.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tavmesh::bench {

class BeastEcho {
public:
    // folder: where the generated certificates are (see trustGeneratedCertificates); threads: 0
    // for a thread per connection, else the loops' threads.
    explicit BeastEcho(const QString& folder, int threads = 0)
        : folder_(folder), tls_(boost::asio::ssl::context::tls_server), acceptor_(io_) {
        namespace net = boost::asio;
        boost::system::error_code error;
        // The suites the reference server offers, so that the floor pays for the same handshake.
        server::TlsSettings::apply(tls_);
        tls_.use_certificate_chain_file(
            QDir(folder).filePath(server::CertificateGenerator::kServerCertificateFileName).toStdString(), error);
        if (!error) {
            tls_.use_private_key_file(
                QDir(folder).filePath(server::CertificateGenerator::kServerKeyFileName).toStdString(),
                net::ssl::context::pem, error);
        }
        const net::ip::tcp::endpoint any(net::ip::make_address("127.0.0.1"), 0);
        if (!error) {
            acceptor_.open(any.protocol(), error);
        }
        if (!error) {
            acceptor_.bind(any, error);
        }
        if (!error) {
            acceptor_.listen(net::socket_base::max_listen_connections, error);
        }
        if (error) {
            return;
        }
        port_ = acceptor_.local_endpoint().port();
        for (int t = 0; t < threads; ++t) {
            loops_.push_back(std::make_unique<net::io_context>(1));
            guards_.emplace_back(loops_.back()->get_executor());
        }
        for (const auto& loop : loops_) {
            loopThreads_.emplace_back([&context = *loop] { context.run(); });
        }
        accepter_ = std::thread([this] { accept(); });
    }
    ~BeastEcho() {
        stopping_ = true;
        if (accepter_.joinable()) {
            boost::system::error_code ignored;
            // Wake the blocking accept with a connection of our own.
            boost::asio::ip::tcp::socket wake(io_);
            wake.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ignored);
            accepter_.join();
        }
        for (const auto& loop : loops_) {
            loop->stop();
        }
        for (std::thread& t : loopThreads_) {
            t.join();
        }
        std::lock_guard lock(mutex_);
        for (std::thread& t : sessions_) {
            t.join();
        }
    }
    BeastEcho(const BeastEcho&) = delete;
    BeastEcho& operator=(const BeastEcho&) = delete;

    bool ok() const { return port_ != 0; }

    struct Figures {
        double perSecond = 0;
        std::vector<double> latenciesUs; // sorted
        int failures = 0;
        // The clients' CPU time per exchange (their threads' own, the kernel's part of it included).
        double clientCpuUs = 0;
    };

    // `clients` threads, each on one kept connection, post `perClient` bodies and read the echo.
    Figures run(int clients, int perClient, const QByteArray& body, std::chrono::seconds cap) const {
        const std::string url = "https://localhost:" + std::to_string(port_) + "/echo";
        const QByteArray ca = QDir(folder_).filePath(server::CertificateGenerator::kRootFileName).toUtf8();
        std::mutex mutex;
        Figures figures;
        const auto until = std::chrono::steady_clock::now() + cap;
        const auto start = std::chrono::steady_clock::now();
        double cpuUs = 0;
        runOnThreads(clients, [&](int) {
            const double cpuStart = threadCpuMicroseconds();
            CURL* curl = curl_easy_init();
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_CAINFO, ca.constData());
            curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
            // As the client's own connections: without it curl swaps the SIGPIPE handler at each
            // transfer, two system calls on a lock the whole process shares.
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.constData());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                             +[](char*, size_t size, size_t count, void*) { return size * count; });
            std::vector<double> mine;
            int failed = 0;
            for (int i = 0; i < perClient && std::chrono::steady_clock::now() < until; ++i) {
                const auto begin = std::chrono::steady_clock::now();
                if (curl_easy_perform(curl) != CURLE_OK) {
                    ++failed;
                    continue;
                }
                mine.push_back(
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
            }
            curl_easy_cleanup(curl);
            const double used = threadCpuMicroseconds() - cpuStart;
            std::lock_guard lock(mutex);
            figures.latenciesUs.insert(figures.latenciesUs.end(), mine.begin(), mine.end());
            figures.failures += failed;
            cpuUs += used;
        });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::sort(figures.latenciesUs.begin(), figures.latenciesUs.end());
        figures.perSecond = double(figures.latenciesUs.size()) / seconds;
        figures.clientCpuUs = figures.latenciesUs.empty() ? 0 : cpuUs / double(figures.latenciesUs.size());
        return figures;
    }

private:
    // One connection served on its loop: handshake, then each request read and echoed in turn.
    class LoopSession : public std::enable_shared_from_this<LoopSession> {
    public:
        LoopSession(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls)
            : stream_(std::move(socket), tls) {}
        void start() {
            boost::system::error_code error;
            stream_.next_layer().set_option(boost::asio::ip::tcp::no_delay(true), error);
            stream_.async_handshake(boost::asio::ssl::stream_base::server,
                                    [self = shared_from_this()](boost::system::error_code ec) {
                                        if (!ec) {
                                            self->read();
                                        }
                                    });
        }

    private:
        void read() {
            request_ = {};
            boost::beast::http::async_read(stream_, buffer_, request_,
                                           [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                                               if (!ec) {
                                                   self->echo();
                                               }
                                           });
        }
        void echo() {
            namespace http = boost::beast::http;
            response_ = http::response<http::string_body>(http::status::ok, request_.version());
            response_.set(http::field::content_type, "text/xml");
            response_.body() = std::move(request_.body());
            response_.keep_alive(request_.keep_alive());
            response_.prepare_payload();
            http::async_write(stream_, response_,
                              [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                                  if (!ec && self->response_.keep_alive()) {
                                      self->read();
                                  }
                              });
        }

        boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
        boost::beast::flat_buffer buffer_;
        boost::beast::http::request<boost::beast::http::string_body> request_;
        boost::beast::http::response<boost::beast::http::string_body> response_;
    };

    void accept() {
        for (std::size_t next = 0;; ++next) {
            boost::system::error_code error;
            boost::asio::io_context& loop = loops_.empty() ? io_ : *loops_[next % loops_.size()];
            boost::asio::ip::tcp::socket socket(loop);
            acceptor_.accept(socket, error);
            if (stopping_) {
                return;
            }
            if (error) {
                continue;
            }
            if (!loops_.empty()) {
                boost::asio::post(loop, [this, s = std::move(socket)]() mutable {
                    std::make_shared<LoopSession>(std::move(s), tls_)->start();
                });
                continue;
            }
            std::lock_guard lock(mutex_);
            sessions_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
        }
    }

    void serve(boost::asio::ip::tcp::socket socket) {
        namespace http = boost::beast::http;
        boost::system::error_code error;
        socket.set_option(boost::asio::ip::tcp::no_delay(true), error);
        boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(std::move(socket), tls_);
        stream.handshake(boost::asio::ssl::stream_base::server, error);
        boost::beast::flat_buffer buffer;
        while (!error) {
            http::request<http::string_body> request;
            http::read(stream, buffer, request, error);
            if (error) {
                break;
            }
            http::response<http::string_body> response(http::status::ok, request.version());
            response.set(http::field::content_type, "text/xml");
            response.body() = std::move(request.body());
            response.keep_alive(request.keep_alive());
            response.prepare_payload();
            http::write(stream, response, error);
        }
        stream.shutdown(error);
    }

    QString folder_;
    boost::asio::io_context io_;
    boost::asio::ssl::context tls_;
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
    std::vector<std::thread> loopThreads_;
    std::thread accepter_;
    std::mutex mutex_;
    std::vector<std::thread> sessions_;
};

} // namespace tavmesh::bench
