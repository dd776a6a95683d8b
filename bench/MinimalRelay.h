// The floor the streaming proxy is measured beside: the same wire spoken by the simplest relay that
// can carry it, on as many threads as the server is given, each with a loop of its own as the
// server's (each connection on one loop for its life). It answers the setup requests without any
// check, and copies every frame of an upload to the downloads of the stream's destinations as it
// arrives, each in one write; no sessions, no ownership, no renewals, no bounds.
#pragma once

#include "bench/VoiceWire.h"
#include "server/MessageCodec.h"
#include "server/http/IoLoopPool.h"

#include <QHash>
#include <boost/asio.hpp>
#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace tavmesh::bench::voice {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class MinimalRelay {
public:
    class Connection;

    explicit MinimalRelay(int threads)
        : loops_(threads), acceptor_(asio::make_strand(loops_.first()),
                                     tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    quint16 port() const { return acceptor_.local_endpoint().port(); }
    // Serves until the process is ended.
    void run() {
        accept();
        loops_.run();
        for (;;) {
            ::pause();
        }
    }

    void accept();
    // The setup's tables, taken by the connections of all threads.
    std::mutex mutex;
    QHash<qint32, QStringList> targets;
    QHash<QString, std::weak_ptr<Connection>> downloads;
    qint32 lastStream = 0;

private:
    server::IoLoopPool loops_;
    tcp::acceptor acceptor_;
};

class MinimalRelay::Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, MinimalRelay& relay) : socket_(std::move(socket)), relay_(relay) {
        socket_.set_option(tcp::no_delay(true));
    }

    void read() {
        socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](auto ec, std::size_t n) {
            if (ec) {
                return;
            }
            self->take(self->buffer_.data(), qsizetype(n));
            self->read();
        });
    }

    // From any thread. With nothing waiting, the bytes go out at once from the calling thread in one
    // non-blocking send, as the server writes its frames: a hand-off to the connection's own loop
    // would wake that loop's thread for every frame. What does not fit waits, in order, for the
    // connection's loop to write it.
    void write(QByteArray bytes) {
        std::lock_guard lock(outMutex_);
        if (!out_.empty()) {
            queue(std::move(bytes));
            return;
        }
        const ssize_t sent = ::send(socket_.native_handle(), bytes.constData(), std::size_t(bytes.size()),
                                    MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent == bytes.size()) {
            return;
        }
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return;
        }
        queue(sent > 0 ? bytes.mid(sent) : std::move(bytes));
    }

private:
    // Under outMutex_.
    void queue(QByteArray bytes) {
        out_.push_back(std::move(bytes));
        if (out_.size() == 1) {
            asio::post(socket_.get_executor(), [self = shared_from_this()] { self->writeFront(); });
        }
    }

    // On the connection's loop, with bytes waiting.
    void writeFront() {
        std::unique_lock lock(outMutex_);
        const QByteArray front = out_.front();
        lock.unlock();
        asio::async_write(socket_, asio::buffer(front.constData(), std::size_t(front.size())),
                          [self = shared_from_this(), front](auto ec, std::size_t) {
                              std::unique_lock lock(self->outMutex_);
                              self->out_.pop_front();
                              if (!ec && !self->out_.empty()) {
                                  lock.unlock();
                                  self->writeFront();
                              }
                          });
    }

    void take(const char* data, qsizetype size) {
        if (uploading_) {
            uploadBody(data, size);
            return;
        }
        in_.append(data, size);
        for (;;) {
            const qsizetype headEnd = in_.indexOf("\r\n\r\n");
            if (headEnd < 0) {
                return;
            }
            const QByteArray head = in_.left(headEnd).toLower();
            if (head.contains("transfer-encoding: chunked")) {
                uploading_ = true;
                const QByteArray rest = in_.mid(headEnd + 4);
                in_.clear();
                uploadBody(rest.constData(), rest.size());
                return;
            }
            const qsizetype at = head.indexOf("content-length:");
            const qsizetype length = at < 0 ? 0 : head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toLongLong();
            if (in_.size() < headEnd + 4 + length) {
                return;
            }
            const QByteArray body = in_.mid(headEnd + 4, length);
            in_.remove(0, headEnd + 4 + length);
            answer(body);
        }
    }

    void answer(const QByteArray& body) {
        const auto request = server::MessageCodec::decode(body);
        if (!request) {
            return;
        }
        const QString operation = request->msgOperation();
        QString value = QStringLiteral("0");
        std::unique_lock lock(relay_.mutex);
        if (operation == QLatin1String("StartSessionLogin")) {
            value = QStringLiteral("bench-session");
        } else if (operation == QLatin1String("StartSenderSt")) {
            value = QString::number(++relay_.lastStream);
        } else if (operation == QLatin1String("AddReceiverSt")) {
            relay_.targets[request->getPayloadWithKey(QStringLiteral("proxyConnectionId")).value_or(QString()).toInt()]
                .append(request->getPayloadWithKey(QStringLiteral("destinationId")).value_or(QString()));
        } else if (operation == QLatin1String("GetServiceMessageSt")) {
            relay_.downloads.insert(request->getPayloadWithKey(QStringLiteral("receiverID")).value_or(QString()),
                                    weak_from_this());
            lock.unlock();
            write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
            return;
        }
        lock.unlock();
        NetworkMessageBin reply;
        reply.setMsgID(request->msgID());
        reply.setMsgType(QString::fromLatin1(kMsgTypeResponse));
        reply.setMsgOperation(operation);
        reply.addPayload(value);
        const QByteArray bytes = reply.encode();
        write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
              QByteArray::number(bytes.size()) + "\r\n\r\n" + bytes);
    }

    // The upload's chunked body: the head message, then length-framed messages to relay.
    void uploadBody(const char* data, qsizetype size) {
        chunks_.feedRaw(data, size, [this](const char* bytes, qsizetype length) { body_.append(bytes, length); });
        if (targets_.empty() && !headSeen_) {
            const auto headSize = server::MessageCodec::binaryMessageSize(body_);
            if (!headSize) {
                return;
            }
            const auto head = server::MessageCodec::decode(body_.left(*headSize));
            body_.remove(0, *headSize);
            headSeen_ = true;
            const qint32 stream =
                head ? head->getPayloadWithKey(QStringLiteral("proxyConnectionId")).value_or(QString()).toInt() : 0;
            std::lock_guard lock(relay_.mutex);
            for (const QString& address : relay_.targets.value(stream)) {
                targets_.push_back(relay_.downloads.value(address));
            }
        }
        qsizetype offset = 0;
        while (body_.size() - offset >= 4) {
            const qsizetype length = qFromBigEndian<quint32>(body_.constData() + offset);
            if (body_.size() - offset - 4 < length) {
                break;
            }
            const QByteArray out = chunk(body_.mid(offset, 4 + length));
            for (const auto& target : targets_) {
                if (auto download = target.lock()) {
                    download->write(out);
                }
            }
            offset += 4 + length;
        }
        body_.remove(0, offset);
    }

    // Undoes the chunked transfer coding: the data of each chunk goes to onData.
    class Dechunker {
    public:
        void feedRaw(const char* data, qsizetype size, const std::function<void(const char*, qsizetype)>& onData) {
            for (qsizetype at = 0; at < size;) {
                if (remaining_ > 0) {
                    const qsizetype take = qMin(remaining_, size - at);
                    onData(data + at, take);
                    at += take;
                    remaining_ -= take;
                    skipLine_ = remaining_ == 0;
                    continue;
                }
                const char c = data[at++];
                if (c != '\n') {
                    line_.append(c);
                    continue;
                }
                if (skipLine_) {
                    skipLine_ = false;
                } else {
                    remaining_ = line_.trimmed().toLongLong(nullptr, 16);
                }
                line_.clear();
            }
        }

    private:
        QByteArray line_;
        qsizetype remaining_ = 0;
        bool skipLine_ = false;
    };

    tcp::socket socket_;
    MinimalRelay& relay_;
    std::array<char, 16384> buffer_{};
    QByteArray in_;
    std::mutex outMutex_;
    // What waits for the connection's loop; the front is being written.
    std::deque<QByteArray> out_;
    bool uploading_ = false;
    bool headSeen_ = false;
    Dechunker chunks_;
    QByteArray body_;
    std::vector<std::weak_ptr<Connection>> targets_;
};

inline void MinimalRelay::accept() {
    acceptor_.async_accept(asio::make_strand(loops_.next()), [this](auto ec, tcp::socket socket) {
        if (!ec) {
            std::make_shared<Connection>(std::move(socket), *this)->read();
        }
        accept();
    });
}

} // namespace tavmesh::bench::voice
