// The voice-shaped load of the streaming benchmark: rooms of five on one streaming proxy, in each one
// talker whose upload carries a 172-byte RTP packet every 20 ms and four members whose downloads
// receive it. The client side is plain Asio, so that what is measured is the proxy, not the client:
// one loop per thread, as the server's, each connection on one of them for its life. With one loop
// for all threads, the client's threads slept on that loop's lock and on the allocator's thousands
// of times a second and fell behind the talk at 1000 rooms.
#pragma once

#include "bench/VoiceWire.h"
#include "server/MessageCodec.h"
#include "server/http/IoLoopPool.h"

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tavmesh::bench::voice {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr int kMembers = 4;
constexpr auto kPacketInterval = std::chrono::milliseconds(20);

struct LoadResult {
    bool ready = false;
    qint64 sent = 0;        // packets sent in the measured window
    qint64 expected = 0;    // their deliveries (four each)
    qint64 delivered = 0;   // those that arrived by the end of the drain
    std::vector<qint64> delaysUs;
    // How late the talkers' packets of the window left after their due time: the client's own lag,
    // which its loops' reads share.
    std::vector<qint64> clientLagUs;
};

// A setup request and its reply on one kept-alive blocking connection.
class SetupChannel {
public:
    explicit SetupChannel(quint16 port) : socket_(io_) {
        boost::system::error_code ec;
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        ok_ = !ec;
    }
    // The first parameter of the reply; null when none came.
    QString call(const QByteArray& body) {
        boost::system::error_code ec;
        const QByteArray out = post(body);
        asio::write(socket_, asio::buffer(out.constData(), std::size_t(out.size())), ec);
        if (ec || !ok_) {
            return {};
        }
        for (;;) {
            const qsizetype headEnd = in_.indexOf("\r\n\r\n");
            if (headEnd >= 0) {
                const QByteArray head = in_.left(headEnd).toLower();
                const qsizetype at = head.indexOf("content-length:");
                const qsizetype length =
                    at < 0 ? 0 : head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toLongLong();
                if (in_.size() >= headEnd + 4 + length) {
                    const auto reply = server::MessageCodec::decode(in_.mid(headEnd + 4, length));
                    in_.remove(0, headEnd + 4 + length);
                    if (!reply || reply->getParameterCount() == 0 ||
                        reply->msgType() != QLatin1String(kMsgTypeResponse)) {
                        return {};
                    }
                    return reply->getPayloadWithIndex(0).value_or(QString());
                }
            }
            char buffer[4096];
            const std::size_t n = socket_.read_some(asio::buffer(buffer), ec);
            if (ec) {
                return {};
            }
            in_.append(buffer, qsizetype(n));
        }
    }

private:
    asio::io_context io_;
    tcp::socket socket_;
    QByteArray in_;
    bool ok_ = false;
};

class VoiceLoad {
public:
    VoiceLoad(quint16 port, int rooms, int threads) : port_(port), rooms_(rooms), loops_(threads) {}

    ~VoiceLoad() { stop(); }

    // Streams, receivers and destinations, then every download and upload open; false on any failure.
    bool setUp() {
        SetupChannel setup(port_);
        const QString session = setup.call(
            request(QStringLiteral("REQID_0"), QStringLiteral("StartSessionLogin"), QString(),
                    {{QStringLiteral("userID"), login}, {QStringLiteral("passwd"), password}}));
        if (session.isEmpty()) {
            return false;
        }
        int id = 1;
        auto next = [&id] { return QStringLiteral("REQID_%1").arg(id++); };
        for (int room = 0; room < rooms_; ++room) {
            const QString source = senderAddress(room);
            const QString stream = setup.call(request(next(), QStringLiteral("StartSenderSt"), QString(),
                                                      {{QStringLiteral("sessionID"), session},
                                                       {QStringLiteral("sourceID"), source}}));
            if (stream.toInt() <= 0) {
                return false;
            }
            auto talker = std::make_shared<Upload>(loops_.next().get_executor(), room);
            talker->head = request(next(), QStringLiteral("SendDataSt"), source,
                                   {{QStringLiteral("sessionID"), session},
                                    {QStringLiteral("proxyConnectionId"), stream}});
            uploads_.push_back(talker);
            for (int member = 0; member < kMembers; ++member) {
                const QString address = receiverAddress(room, member);
                const QString started = setup.call(request(next(), QStringLiteral("StartReceiverSt"), address,
                                                           {{QStringLiteral("sessionID"), session},
                                                            {QStringLiteral("sourceID"), address},
                                                            {QStringLiteral("isAuthenticated"), "false"},
                                                            {QStringLiteral("isKeepMessages"), "false"},
                                                            {QStringLiteral("isForceNewTunnel"), "true"}}));
                const QString added = setup.call(request(next(), QStringLiteral("AddReceiverSt"), source,
                                                         {{QStringLiteral("sessionID"), session},
                                                          {QStringLiteral("proxyConnectionId"), stream},
                                                          {QStringLiteral("sourceID"), source},
                                                          {QStringLiteral("destinationId"), address}}));
                if (started != QLatin1String("0") || added != QLatin1String("0")) {
                    return false;
                }
                auto listener = std::make_shared<Download>(loops_.next().get_executor());
                listener->request = post(request(next(), QStringLiteral("GetServiceMessageSt"), address,
                                                 {{QStringLiteral("sessionID"), session},
                                                  {QStringLiteral("receiverID"), address}}));
                downloads_.push_back(listener);
            }
        }
        loops_.run();
        for (const auto& download : downloads_) {
            download->open(port_);
        }
        const auto deadline = Clock::now() + std::chrono::seconds(30 + rooms_ / 20);
        while (Clock::now() < deadline &&
               std::count_if(downloads_.begin(), downloads_.end(), [](const auto& d) { return d->ready.load(); }) <
                   qsizetype(downloads_.size())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (const auto& upload : uploads_) {
            upload->open(port_);
        }
        return std::all_of(downloads_.begin(), downloads_.end(), [](const auto& d) { return d->ready.load(); });
    }

    // Talks for warmup + measured; the packets sent in the measured window are counted, and their
    // deliveries waited for another drain. onWindow(true) at its start, onWindow(false) at its end.
    LoadResult run(std::chrono::milliseconds warmup, std::chrono::milliseconds measured,
                   std::chrono::milliseconds drain, const std::function<void(bool)>& onWindow) {
        const Clock::time_point start = Clock::now() + std::chrono::milliseconds(100);
        windowStart_ = start + warmup;
        windowEnd_ = windowStart_ + measured;
        for (const auto& download : downloads_) {
            download->windowStart.store(windowStart_.time_since_epoch().count());
            download->windowEnd.store(windowEnd_.time_since_epoch().count());
        }
        for (std::size_t i = 0; i < uploads_.size(); ++i) {
            // Spread over one packet interval, as independent talkers are.
            const auto offset = kPacketInterval * qint64(i) / qint64(uploads_.size());
            uploads_[i]->talk(start + offset, windowEnd_, windowStart_);
        }
        std::this_thread::sleep_until(windowStart_);
        onWindow(true);
        std::this_thread::sleep_until(windowEnd_);
        onWindow(false);
        std::this_thread::sleep_for(drain);
        LoadResult result;
        result.ready = true;
        for (const auto& upload : uploads_) {
            std::lock_guard lock(upload->mutex);
            result.sent += qint64(upload->lagUs.size());
            result.clientLagUs.insert(result.clientLagUs.end(), upload->lagUs.begin(), upload->lagUs.end());
        }
        result.expected = result.sent * kMembers;
        for (const auto& download : downloads_) {
            std::lock_guard lock(download->mutex);
            result.delivered += qint64(download->delaysUs.size());
            result.delaysUs.insert(result.delaysUs.end(), download->delaysUs.begin(), download->delaysUs.end());
        }
        return result;
    }

    void stop() {
        for (const auto& upload : uploads_) {
            upload->close();
        }
        for (const auto& download : downloads_) {
            download->close();
        }
        loops_.stopAndJoin();
    }

    QString login;
    QString password;

private:
    // A connection's loop, run by one thread: its handlers need no strand, and its objects no
    // polymorphic executor.
    using Executor = asio::io_context::executor_type;
    using Socket = asio::basic_stream_socket<tcp, Executor>;
    using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;

    struct Download : std::enable_shared_from_this<Download> {
        explicit Download(Executor loop) : socket(loop) {}
        void open(quint16 port) {
            socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                 [self = shared_from_this()](auto ec) {
                                     if (ec) {
                                         return;
                                     }
                                     asio::write(self->socket, asio::buffer(self->request.constData(),
                                                                            std::size_t(self->request.size())),
                                                 ec);
                                     self->read();
                                 });
        }
        void read() {
            socket.async_read_some(asio::buffer(buffer), [self = shared_from_this()](auto ec, std::size_t n) {
                if (!ec && self->take(self->buffer.data(), qsizetype(n))) {
                    self->read();
                }
            });
        }
        bool take(const char* data, qsizetype size) {
            if (!ready) {
                head.append(data, size);
                const qsizetype end = head.indexOf("\r\n\r\n");
                if (end < 0) {
                    return true;
                }
                if (!head.startsWith("HTTP/1.1 200") || !head.left(end).toLower().contains("chunked")) {
                    return false;
                }
                ready = true;
                const QByteArray rest = head.mid(end + 4);
                head.clear();
                return rest.isEmpty() || take(rest.constData(), rest.size());
            }
            const Clock::time_point now = Clock::now();
            return reader.feed(data, size, [&](const char* message, qsizetype length) {
                Clock::time_point sent;
                if (!sentTimeOf(message, length, &sent)) {
                    return;
                }
                const Clock::rep at = sent.time_since_epoch().count();
                if (at >= windowStart.load() && at < windowEnd.load()) {
                    std::lock_guard lock(mutex);
                    delaysUs.push_back(std::chrono::duration_cast<std::chrono::microseconds>(now - sent).count());
                }
            });
        }
        void close() {
            asio::post(socket.get_executor(), [self = shared_from_this()] {
                boost::system::error_code ec;
                self->socket.close(ec);
            });
        }

        Socket socket;
        QByteArray request;
        QByteArray head;
        std::array<char, 16384> buffer{};
        ChunkedFrameReader reader;
        std::atomic<bool> ready{false};
        // Set before the talk starts; read as frames arrive.
        std::atomic<Clock::rep> windowStart{Clock::time_point::max().time_since_epoch().count()};
        std::atomic<Clock::rep> windowEnd{Clock::time_point::min().time_since_epoch().count()};
        std::mutex mutex;
        std::vector<qint64> delaysUs;
    };

    struct Upload : std::enable_shared_from_this<Upload> {
        Upload(Executor loop, int room) : socket(loop), timer(loop), room(room) {}
        void open(quint16 port) {
            boost::system::error_code ec;
            socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
            socket.set_option(tcp::no_delay(true), ec);
            const QByteArray opening = uploadHead() + chunk(head);
            asio::write(socket, asio::buffer(opening.constData(), std::size_t(opening.size())), ec);
        }
        void talk(Clock::time_point first, Clock::time_point until, Clock::time_point counted) {
            end = until;
            windowStart = counted;
            timer.expires_at(first);
            timer.async_wait([self = shared_from_this()](auto ec) { self->tick(ec); });
        }
        void tick(boost::system::error_code ec) {
            if (ec) {
                return;
            }
            const Clock::time_point now = Clock::now();
            if (now >= end) {
                return;
            }
            if (now >= windowStart) {
                std::lock_guard lock(mutex);
                lagUs.push_back(std::chrono::duration_cast<std::chrono::microseconds>(now - timer.expiry()).count());
            }
            send(chunk(voiceFrame(room, sequence++, now)));
            timer.expires_at(timer.expiry() + kPacketInterval);
            timer.async_wait([self = shared_from_this()](auto e) { self->tick(e); });
        }
        void send(QByteArray bytes) {
            out.push_back(std::move(bytes));
            if (out.size() == 1) {
                writeFront();
            }
        }
        void writeFront() {
            asio::async_write(socket, asio::buffer(out.front().constData(), std::size_t(out.front().size())),
                              [self = shared_from_this()](auto ec, std::size_t) {
                                  self->out.pop_front();
                                  if (!ec && !self->out.empty()) {
                                      self->writeFront();
                                  }
                              });
        }
        void close() {
            asio::post(socket.get_executor(), [self = shared_from_this()] {
                boost::system::error_code ec;
                self->timer.cancel();
                self->socket.close(ec);
            });
        }

        Socket socket;
        Timer timer;
        const int room;
        QByteArray head;
        quint32 sequence = 0;
        Clock::time_point end;
        Clock::time_point windowStart;
        // Set as the window's packets leave; read once the talk has ended.
        std::mutex mutex;
        std::vector<qint64> lagUs;
        std::deque<QByteArray> out;
    };

    const quint16 port_;
    const int rooms_;
    server::IoLoopPool loops_;
    std::vector<std::shared_ptr<Upload>> uploads_;
    std::vector<std::shared_ptr<Download>> downloads_;
    Clock::time_point windowStart_;
    Clock::time_point windowEnd_;
};

} // namespace tavmesh::bench::voice
