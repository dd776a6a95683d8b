/*
 * Serves scripted HTTP with blocking calls: one thread accepts, and each accepted connection gets
 * a thread that does the TLS handshake if a context is set, then reads a request header and runs
 * the handler, over and over. The exchange passed to the handler reads the body and writes the
 * answer on that same thread, and its flags decide whether the connection carries another request.
 * The stop flag, the live descriptors and the thread list are shared under one mutex. Stopping
 * sets the flag, shuts the sockets down to end blocked calls, then joins the threads.
 */
#include "tests/support/TestHttpServer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <sys/socket.h>
#include <thread>

namespace tavmesh::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct TestHttpServer::Impl {
    // One handler object serves all connections, at times from several threads at once, so state
    // it captures needs its own guard.
    Handler handler;
    std::unique_ptr<asio::ssl::context> tls;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread acceptThread;
    std::mutex mutex;
    std::condition_variable stopped;
    bool stopping = false;
    std::vector<std::thread> connectionThreads;
    // Descriptors stop() may shut down. serve() erases its entry under the mutex while the socket
    // is still open, so a number the system has since reused is never hit.
    std::set<int> liveSockets;
    quint16 port = 0;
    std::atomic<int> requests{0};
    std::atomic<int> connections{0};
    std::atomic<int> handshakeFailures{0};

    void acceptLoop();
    void serve(tcp::socket socket);
    template <class Stream> void serveStream(Stream& stream);
    bool pause(std::chrono::milliseconds duration) {
        std::unique_lock lock(mutex);
        // wait_for returns the predicate's value: a full wait gives true here, and a stop, even
        // one made before the call, gives false at once.
        return !stopped.wait_for(lock, duration, [this] { return stopping; });
    }
};

namespace {

template <class Stream> class StreamExchange : public TestHttpServer::Exchange {
public:
    StreamExchange(Stream& stream, boost::beast::flat_buffer& buffer,
                   http::request_parser<http::buffer_body>& parser, TestHttpServer::Impl& server)
        : stream_(stream), buffer_(buffer), parser_(parser), server_(server) {}

    std::string method() const override { return std::string(parser_.get().method_string()); }
    std::string target() const override { return std::string(parser_.get().target()); }
    std::string header(const std::string& name) const override {
        auto it = parser_.get().find(name);
        return it == parser_.get().end() ? std::string() : std::string(it->value());
    }
    bool hasHeader(const std::string& name) const override {
        return parser_.get().find(name) != parser_.get().end();
    }

    std::optional<std::string> readSome() override {
        // A read can take in only chunk framing and no body bytes; the loop then reads on, so a
        // returned piece is never empty.
        while (!broken_ && !parser_.is_done()) {
            char piece[65536];
            parser_.get().body().data = piece;
            parser_.get().body().size = sizeof(piece);
            boost::system::error_code ec;
            http::read_some(stream_, buffer_, parser_, ec);
            // need_buffer only says that the piece is full, so it must not count as a broken
            // connection.
            if (ec == http::error::need_buffer) {
                ec = {};
            }
            if (ec) {
                broken_ = true;
                return std::nullopt;
            }
            // The parser leaves the unused room in size: if 60000 of the 65536 bytes are still
            // free, 5536 arrived.
            const size_t got = sizeof(piece) - parser_.get().body().size;
            if (got > 0) {
                return std::string(piece, got);
            }
        }
        return std::nullopt;
    }

    std::string readBody() override {
        std::string body;
        while (auto piece = readSome()) {
            body += *piece;
        }
        return body;
    }

    void respond(int status, const std::string& body, const TestHttpServer::Headers& headers) override {
        http::response<http::string_body> response{static_cast<http::status>(status), 11};
        for (const auto& [name, value] : headers) {
            response.set(name, value);
        }
        response.body() = body;
        // Derives Content-Length from the body, so it has to come after the body is set.
        response.prepare_payload();
        response.keep_alive(parser_.get().keep_alive());
        boost::system::error_code ec;
        http::write(stream_, response, ec);
        answered_ = !ec;
        broken_ = broken_ || ec;
    }

    void beginChunked(int status, const TestHttpServer::Headers& headers) override {
        http::response<http::empty_body> response{static_cast<http::status>(status), 11};
        for (const auto& [name, value] : headers) {
            response.set(name, value);
        }
        response.chunked(true);
        http::response_serializer<http::empty_body> serializer{response};
        boost::system::error_code ec;
        // Sends the header alone. The answer counts as complete only after endChunked(), so a
        // script that returns before that has its connection dropped.
        http::write_header(stream_, serializer, ec);
        broken_ = broken_ || ec;
    }

    // The data must not be empty, because a chunk of size zero marks the end of a chunked body.
    bool writeChunk(const std::string& data) override {
        boost::system::error_code ec;
        asio::write(stream_, http::make_chunk(asio::buffer(data)), ec);
        broken_ = broken_ || ec;
        return !ec;
    }

    void endChunked() override {
        boost::system::error_code ec;
        asio::write(stream_, http::make_chunk_last(), ec);
        answered_ = !ec;
        broken_ = broken_ || ec;
    }

    bool pause(std::chrono::milliseconds duration) override { return server_.pause(duration); }
    // Only sets the flag: further body reads give nothing, and the socket is shut down once the
    // handler has returned.
    void closeConnection() override { broken_ = true; }

    // Needs a completely written answer, then drains the request body, since leftover bytes would
    // be parsed as the header of the next request. Called once the handler has returned.
    bool reusable() {
        if (broken_ || !answered_) {
            return false;
        }
        readBody(); // whatever the script left unread
        return !broken_ && parser_.get().keep_alive();
    }

private:
    Stream& stream_;
    boost::beast::flat_buffer& buffer_;
    http::request_parser<http::buffer_body>& parser_;
    TestHttpServer::Impl& server_;
    bool broken_ = false;
    bool answered_ = false;
};

} // namespace

void TestHttpServer::Impl::acceptLoop() {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket(io);
        acceptor.accept(socket, ec);
        // Taking the mutex before reading the flag means a new connection is either listed before
        // stop() walks the live sockets or dropped here.
        std::lock_guard lock(mutex);
        if (stopping) {
            return;
        }
        if (ec) {
            continue;
        }
        // The descriptor has to be read before the move below empties the socket.
        liveSockets.insert(socket.native_handle());
        connectionThreads.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
}

void TestHttpServer::Impl::serve(tcp::socket socket) {
    ++connections;
    const int fd = socket.native_handle();
    if (tls) {
        // The TLS stream only refers to the socket, which therefore stays open for the clean-up
        // below.
        asio::ssl::stream<tcp::socket&> stream(socket, *tls);
        boost::system::error_code ec;
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (ec) {
            ++handshakeFailures;
        } else {
            serveStream(stream);
            stream.shutdown(ec);
        }
    } else {
        serveStream(socket);
    }
    std::lock_guard lock(mutex);
    liveSockets.erase(fd);
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
}

template <class Stream> void TestHttpServer::Impl::serveStream(Stream& stream) {
    // Outlives the single request, because a read may already have taken in the first bytes of the
    // next one.
    boost::beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::buffer_body> parser;
        // Beast limits request bodies to 1 MB by default; lifting that lets large uploads reach
        // the script.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        boost::system::error_code ec;
        http::read_header(stream, buffer, parser, ec);
        if (ec) {
            return;
        }
        ++requests;
        StreamExchange<Stream> exchange(stream, buffer, parser, *this);
        handler(exchange);
        if (!exchange.reusable()) {
            return;
        }
    }
}

std::unique_ptr<TestHttpServer> TestHttpServer::startHttp(Handler handler) {
    // The empty chain is what selects plain HTTP.
    return startHttps(std::move(handler), QByteArray(), QByteArray());
}

std::unique_ptr<TestHttpServer> TestHttpServer::startHttps(Handler handler,
                                                           const QByteArray& certificateChainPem,
                                                           const QByteArray& privateKeyPem) {
    auto impl = std::make_unique<Impl>();
    impl->handler = std::move(handler);
    if (!certificateChainPem.isEmpty()) {
        impl->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        // Unusable PEM throws here, before a thread has been started.
        impl->tls->use_certificate_chain(
            asio::buffer(certificateChainPem.constData(), certificateChainPem.size()));
        impl->tls->use_private_key(asio::buffer(privateKeyPem.constData(), privateKeyPem.size()),
                                   asio::ssl::context::pem);
    }
    // Port 0 lets the system pick a free port, which is read back after listen(). Clients can
    // connect as soon as the server is returned.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl->acceptor.open(endpoint.protocol());
    impl->acceptor.bind(endpoint);
    impl->acceptor.listen();
    impl->port = impl->acceptor.local_endpoint().port();
    // The Impl keeps its address when the unique_ptr is moved into the server, so the thread can
    // hold a plain pointer.
    Impl* raw = impl.get();
    impl->acceptThread = std::thread([raw] { raw->acceptLoop(); });
    return std::unique_ptr<TestHttpServer>(new TestHttpServer(std::move(impl)));
}

TestHttpServer::TestHttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TestHttpServer::~TestHttpServer() {
    stop();
}

// Later calls return at once, so the destructor may follow an explicit stop. Must not be called
// from a handler, whose own thread it would join.
void TestHttpServer::stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopping) {
            return;
        }
        impl_->stopping = true;
        // Wakes the blocked accept and every blocked read or write.
        ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
        for (int fd : impl_->liveSockets) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    impl_->stopped.notify_all();
    // The accept thread is the only one that adds connection threads, so after this join the list
    // is final.
    impl_->acceptThread.join();
    {
        std::lock_guard lock(impl_->mutex);
        threads.swap(impl_->connectionThreads);
    }
    // Joined without the mutex, which each connection thread needs in order to finish.
    for (std::thread& t : threads) {
        t.join();
    }
}

quint16 TestHttpServer::port() const {
    return impl_->port;
}

QString TestHttpServer::url(const QString& path, const QString& host) const {
    // The path goes in last, so that a "%20" in it is not taken for a place marker by a later
    // arg().
    return QStringLiteral("%1://%2:%3%4")
        .arg(impl_->tls ? QStringLiteral("https") : QStringLiteral("http"), host)
        .arg(port())
        .arg(path);
}

int TestHttpServer::requestCount() const {
    return impl_->requests.load();
}
int TestHttpServer::connectionCount() const {
    return impl_->connections.load();
}
int TestHttpServer::handshakeFailures() const {
    return impl_->handshakeFailures.load();
}

} // namespace tavmesh::test
