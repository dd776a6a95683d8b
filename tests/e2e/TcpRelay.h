// A relay of TCP connections on loopback between a process and a server, which a test cuts and
// puts back: a member's own connection lost while the server and everyone else go on.
#pragma once

#include <QtGlobal>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <fcntl.h>
#include <memory>
#include <thread>
#include <vector>

namespace tavmesh::test {

class TcpRelay {
public:
    // Listens on 127.0.0.1 and an ephemeral port; each connection is relayed to the target port.
    explicit TcpRelay(quint16 targetPort)
        : target_(boost::asio::ip::make_address_v4("127.0.0.1"), targetPort),
          acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0)) {
        closeOnExec(acceptor_.native_handle());
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~TcpRelay() {
        io_.stop();
        thread_.join();
    }
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    quint16 port() const { return acceptor_.local_endpoint().port(); }
    // Every connection relayed now is dropped, and every new one too, until restore(): both ends
    // see their connection end.
    void cut() {
        boost::asio::post(io_, [this] {
            cut_ = true;
            for (const auto& weak : pairs_) {
                if (const auto pair = weak.lock()) {
                    pair->close();
                }
            }
            pairs_.clear();
        });
    }
    // Every connection relayed now carries nothing more, either way, and is never ended, as a path
    // that lost it without a word; new ones are dropped until restore().
    void cutSilently() {
        boost::asio::post(io_, [this] {
            cut_ = true;
            for (const auto& weak : pairs_) {
                if (const auto pair = weak.lock()) {
                    pair->silenced = true;
                    silenced_.push_back(pair);
                }
            }
            pairs_.clear();
        });
    }
    void restore() {
        boost::asio::post(io_, [this] { cut_ = false; });
    }

private:
    using tcp = boost::asio::ip::tcp;

    // The relay's sockets stay out of the processes the test starts: one that inherited them would
    // keep a connection open that the relay ends.
    static void closeOnExec(int socket) { ::fcntl(socket, F_SETFD, FD_CLOEXEC); }

    // A relayed connection: the client's socket and the server's, each direction read into its own
    // buffer and written whole to the other side before the next read. Either side's end ends both.
    // A silenced pair reads no more and writes nothing it read.
    struct Pair : std::enable_shared_from_this<Pair> {
        explicit Pair(boost::asio::io_context& io) : client(io), server(io) {}
        void close() {
            boost::system::error_code ignored;
            client.close(ignored);
            server.close(ignored);
        }
        void pump(tcp::socket& from, tcp::socket& to, std::array<char, 16384>& buffer) {
            from.async_read_some(
                boost::asio::buffer(buffer),
                [self = shared_from_this(), &from, &to, &buffer](boost::system::error_code error, size_t n) {
                    if (self->silenced) {
                        return;
                    }
                    if (error) {
                        self->close();
                        return;
                    }
                    boost::asio::async_write(
                        to, boost::asio::buffer(buffer.data(), n),
                        [self, &from, &to, &buffer](boost::system::error_code error, size_t) {
                            if (self->silenced) {
                                return;
                            }
                            if (error) {
                                self->close();
                                return;
                            }
                            self->pump(from, to, buffer);
                        });
                });
        }
        tcp::socket client;
        tcp::socket server;
        std::array<char, 16384> up{};
        std::array<char, 16384> down{};
        bool silenced = false;
    };

    void accept() {
        auto pair = std::make_shared<Pair>(io_);
        acceptor_.async_accept(pair->client, [this, pair](boost::system::error_code error) {
            if (error) {
                return;
            }
            closeOnExec(pair->client.native_handle());
            if (cut_) {
                pair->close();
            } else {
                std::erase_if(pairs_, [](const std::weak_ptr<Pair>& weak) { return weak.expired(); });
                pairs_.push_back(pair);
                pair->server.open(tcp::v4());
                closeOnExec(pair->server.native_handle());
                pair->server.async_connect(target_, [pair](boost::system::error_code error) {
                    if (error) {
                        pair->close();
                        return;
                    }
                    pair->pump(pair->client, pair->server, pair->up);
                    pair->pump(pair->server, pair->client, pair->down);
                });
            }
            accept();
        });
    }

    const tcp::endpoint target_;
    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    // On the relay's thread only. The silenced pairs are kept open until the relay goes.
    std::vector<std::weak_ptr<Pair>> pairs_;
    std::vector<std::shared_ptr<Pair>> silenced_;
    bool cut_ = false;
    std::thread thread_;
};

} // namespace tavmesh::test
