#pragma once

#include "core/NetworkMessage.h"
#include "server/http/BodyFrameReader.h"
#include "server/http/ChunkHead.h"
#include "server/ClientText.h"
#include "server/streaming/FrameDrops.h"
#include "server/http/HttpSessionEnvironment.h"
#include "server/MessageCodec.h"
#include "server/http/Servlet.h"
#include "server/login/SessionAuthority.h"

#include <QtEndian>
#include <algorithm>
#include <array>
#include <condition_variable>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <sys/socket.h>
#include <type_traits>
#include <vector>

namespace tavmesh::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One connection, plain or TLS: reads POSTs one after the other, hands each to its servlet and
// writes the answer, which may come later (deferred) or as a stream of frames. Everything runs on
// the connection's strand; replies from other threads are posted onto it.
//
// Deadlines (HttpLimits): the wait for a request's first byte (idle), the request from that byte to
// the end of its header and of a body the server holds (request), within which its header has a
// shorter one (header; for a new connection's first request it runs from the accept), and each
// whole reply (write).
// A streamed body, a deferred reply and a frame stream have none of their own here (a frame stream
// only the write deadline of each of its writes, however long it lasts). The bytes of a
// held body count against the server's held-body cap whenever the session waits for more of it.
template <class Stream>
class HttpSession : public ExchangeHost, public std::enable_shared_from_this<HttpSession<Stream>> {
public:
    static constexpr bool kIsTls = !std::is_same_v<Stream, beast::tcp_stream>;
    using Clock = std::chrono::steady_clock;

    // ticket: the connection's place in its address's share, given back when the session goes.
    HttpSession(Stream stream, std::shared_ptr<HttpSessionEnvironment> environment, ConnectionShares::Ticket ticket)
        : stream_(std::move(stream)), environment_(std::move(environment)), ticket_(std::move(ticket)),
          idleTimer_(stream_.get_executor()), streamEndTimer_(stream_.get_executor()) {
        environment_->connections.fetch_add(1);
        beast::error_code ec;
        // Replies and frames go out as they are written: waiting to fill a segment only adds the
        // peer's delayed acknowledgement to every exchange.
        tcp().socket().set_option(net::ip::tcp::no_delay(true), ec);
        const auto endpoint = tcp().socket().remote_endpoint(ec);
        if (!ec) {
            remoteAddress_ = QString::fromStdString(endpoint.address().to_string());
        }
        const auto local = tcp().socket().local_endpoint(ec);
        if (!ec) {
            localAddress_ = QString::fromStdString(local.address().to_string());
        }
    }

    ~HttpSession() override {
        if (exchange_) {
            exchange_->markClosed();
        }
        releaseHeldBody();
        for (const Outgoing& waiting : outgoing_) {
            replyBytes().release(waiting.replyBytes);
        }
        environment_->connections.fetch_sub(1);
    }

    void start() {
        if constexpr (kIsTls) {
            // The handshake is part of the wait for the first header.
            tcp().expires_at(std::min(acceptedAt_ + HttpSessionEnvironment::kHandshakeTimeout, firstHeaderDeadline()));
            stream_.async_handshake(net::ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code ec) {
                                        if (ec) {
                                            self->shutdown();
                                            return;
                                        }
                                        self->awaitRequest();
                                    });
        } else {
            awaitRequest();
        }
    }

    void postReply(std::shared_ptr<HttpExchange> exchange, std::shared_ptr<NetworkMessage> reply) override {
        net::post(stream_.get_executor(), [self = this->shared_from_this(), exchange, reply] {
            if (exchange != self->exchange_ || self->responseDone_ || self->closing_) {
                return;
            }
            exchange->markDone();
            self->writeReply(*reply);
        });
    }

    void postStatus(std::shared_ptr<HttpExchange> exchange, int httpStatus) override {
        net::post(stream_.get_executor(), [self = this->shared_from_this(), exchange, httpStatus] {
            if (exchange != self->exchange_ || self->responseDone_ || self->closing_) {
                return;
            }
            exchange->markDone();
            self->writeStatus(httpStatus, reasonPhrase(httpStatus));
        });
    }

    // A frame of a stream. On a plain connection with nothing waiting to be written it goes out at
    // once from the calling thread, in one non-blocking write made outside every lock; a frame that
    // comes while another thread writes one directly is left to that thread, which writes it next.
    // Otherwise, and for what did not fit, the frame goes through the connection's strand, behind
    // what waits there. No caller waits for another's write.
    void postFrame(std::shared_ptr<HttpExchange> exchange, QByteArray frame) override {
        const qint64 frameBytes = qint64(frame.size()) + BodyFrameReader::kLengthSize;
        std::unique_lock lock(directMutex_);
        if constexpr (!kIsTls) {
            if (directOpen_ && exchange.get() == directExchange_) {
                if (directWriting_) {
                    const bool dropped = backlogFrame({std::move(exchange), std::move(frame), frameBytes, 0});
                    lock.unlock();
                    if (dropped) {
                        noteSlowReaderDrop();
                    }
                    return;
                }
                writeDirectly(lock, std::move(exchange), std::move(frame), frameBytes);
                return;
            }
        }
        ++postedFrames_;
        lock.unlock();
        net::post(stream_.get_executor(), [self = this->shared_from_this(), exchange, frame, frameBytes] {
            self->takeFrame(exchange, encodeFrame(frame, self->chunked_), frameBytes, true);
        });
    }

    void postBytes(std::shared_ptr<HttpExchange> exchange, QByteArray bytes) override {
        {
            // Through the strand, behind every frame on its way: nothing goes out directly before them.
            std::lock_guard lock(directMutex_);
            directOpen_ = false;
            ++postedFrames_;
        }
        net::post(stream_.get_executor(), [self = this->shared_from_this(), exchange, bytes] {
            QByteArray encoded = self->chunked_ ? inChunk(bytes) : bytes;
            self->takeFrame(exchange, std::move(encoded), bytes.size(), false);
        });
    }

    // The frames of a burst (messages that came for a poll at once) in one hand-off to the strand,
    // where they wait together: one write then carries as many as fit, not one frame each.
    void postFrames(std::shared_ptr<HttpExchange> exchange, QList<QByteArray> frames) override {
        {
            // Through the strand, behind every frame on its way, as postBytes.
            std::lock_guard lock(directMutex_);
            directOpen_ = false;
            ++postedFrames_;
        }
        net::post(stream_.get_executor(), [self = this->shared_from_this(), exchange, frames = std::move(frames)] {
            self->takeFrames(exchange, frames);
        });
    }

    void postStreamEnd(std::shared_ptr<HttpExchange> exchange) override {
        net::post(stream_.get_executor(), [self = this->shared_from_this(), exchange] {
            if (exchange != self->exchange_ || self->responseDone_ || self->closing_) {
                return;
            }
            exchange->markDone();
            self->responseDone_ = true;
            // What is left of an ended stream goes out within the write deadline, as a whole reply
            // does: a client that stopped reading does not keep its connection. A timer of its own,
            // since a read may be pending beside the write.
            self->streamEndTimer_.expires_after(self->limits().writeTimeout);
            self->streamEndTimer_.async_wait([self, exchange](beast::error_code ec) {
                if (!ec && exchange == self->exchange_ && (self->writing_ || !self->outgoing_.empty())) {
                    self->shutdown();
                }
            });
            if (self->chunked_) {
                self->enqueue("0\r\n\r\n");
            } else {
                self->keepAlive_ = false;
                self->enqueue({});
            }
        });
    }

private:
    static const char* reasonPhrase(int status) {
        switch (status) {
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 408: return "Request Timeout";
        case 503: return "Service Unavailable";
        default: return status < 500 ? "Client Error" : "Server Error";
        }
    }

    // A frame as the connection carries it: in a chunk of its own when the response is chunked.
    static QByteArray encodeFrame(const QByteArray& frame, bool chunked) {
        return encodeFrames(std::span<const QByteArray>(&frame, 1), chunked);
    }
    static qsizetype encodedSize(qsizetype frameSize, bool chunked) {
        const qsizetype framed = frameSize + BodyFrameReader::kLengthSize;
        return chunked ? ChunkHead::sizeOf(framed) + framed + 2 : framed;
    }

    // Outside directMutex_, by the thread that holds the direct write, while the strand writes
    // nothing: one non-blocking write of the whole encoded frame, without copying it. The bytes
    // written, or -1.
    static qsizetype sendDirect(int socket, bool chunked, const QByteArray& frame) {
        char head[ChunkHead::kMaxSize + BodyFrameReader::kLengthSize];
        qsizetype headSize = 0;
        if (chunked) {
            headSize = ChunkHead::write(frame.size() + BodyFrameReader::kLengthSize, head);
        }
        qToBigEndian<quint32>(quint32(frame.size()), head + headSize);
        headSize += BodyFrameReader::kLengthSize;
        static const char kCrLf[] = "\r\n";
        iovec parts[3] = {{head, size_t(headSize)},
                          {const_cast<char*>(frame.constData()), size_t(frame.size())},
                          {const_cast<char*>(kCrLf), chunked ? size_t(2) : size_t(0)}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 3;
        const ssize_t sent = ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        return sent < 0 ? -1 : qsizetype(sent);
    }

    // A frame that waits for the thread writing directly, or for the strand; sent: its bytes
    // already written.
    struct DirectFrame {
        std::shared_ptr<HttpExchange> exchange;
        QByteArray frame;
        qint64 frameBytes = 0;
        qsizetype sent = 0;
    };

    // Under directMutex_, with direct writes open and nobody writing: this thread writes the frame,
    // then each frame other threads left meanwhile, the lock released around every write. When the
    // client is behind, the rest and what waits go to the strand, which writes from then on.
    void writeDirectly(std::unique_lock<std::mutex>& lock, std::shared_ptr<HttpExchange> exchange,
                       QByteArray frame, qint64 frameBytes) {
        directWriting_ = true;
        const int socket = directSocket_;
        const bool chunked = directChunked_;
        bool behind = false;
        for (;;) {
            lock.unlock();
            const qsizetype sent = sendDirect(socket, chunked, frame);
            const bool whole = sent == encodedSize(frame.size(), chunked);
            if (whole) {
                exchange->frameWritten(frameBytes);
            }
            lock.lock();
            if (!whole) {
                directOpen_ = false;
                directBacklog_.push_front({std::move(exchange), std::move(frame), frameBytes, qMax<qsizetype>(sent, 0)});
                behind = true;
                ++postedFrames_;
                break;
            }
            if (directBacklog_.empty() || !directOpen_) {
                break;
            }
            DirectFrame next = std::move(directBacklog_.front());
            directBacklog_.pop_front();
            exchange = std::move(next.exchange);
            frame = std::move(next.frame);
            frameBytes = next.frameBytes;
        }
        directWriting_ = false;
        lock.unlock();
        directIdle_.notify_all();
        if (behind) {
            net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->drainDirectFrames(); });
        }
    }

    // Under directMutex_: a frame left for the thread writing directly, in place of the oldest
    // whole one when too many wait. Whether one was dropped.
    bool backlogFrame(DirectFrame waiting) {
        const int limit = waiting.exchange->maxQueuedFrames();
        bool dropped = false;
        if (limit > 0 && qsizetype(directBacklog_.size()) >= limit) {
            for (auto it = directBacklog_.begin(); it != directBacklog_.end(); ++it) {
                if (it->sent == 0) {
                    it->exchange->frameWritten(it->frameBytes);
                    directBacklog_.erase(it);
                    dropped = true;
                    break;
                }
            }
        }
        directBacklog_.push_back(std::move(waiting));
        return dropped;
    }

    void noteSlowReaderDrop() {
        if (FrameDrops::slowReaders().count()) {
            log().debugMessage(QStringLiteral("A frame for %1 dropped: its reader falls behind (%2 so far)")
                                   .arg(remoteAddress_)
                                   .arg(FrameDrops::slowReaders().total()),
                               "-[HttpSession takeFrame]");
        }
    }

    // On the strand, after a direct write the client could not take whole: the strand writes its
    // rest and what waited behind it.
    void drainDirectFrames() {
        {
            std::lock_guard lock(directMutex_);
            --postedFrames_;
        }
        closeDirectWrites();
        if (!outgoing_.empty()) {
            if (!writing_) {
                doWrite();
            }
        } else if (!writing_) {
            openDirectWrites();
        }
    }

    // A frame for the strand to write: behind what waits, and, when too many wait, in place of the
    // oldest that may go.
    void takeFrame(const std::shared_ptr<HttpExchange>& exchange, QByteArray bytes, qint64 frameBytes,
                   bool droppable) {
        {
            std::lock_guard lock(directMutex_);
            --postedFrames_;
        }
        if (exchange != exchange_ || responseDone_ || closing_) {
            exchange->frameWritten(frameBytes);
            return;
        }
        // Frames written directly, and those waiting behind them, go first.
        closeDirectWrites();
        queueFrame(exchange, std::move(bytes), frameBytes, droppable);
        if (!writing_) {
            doWrite();
        }
    }

    void queueFrame(const std::shared_ptr<HttpExchange>& exchange, QByteArray bytes, qint64 frameBytes,
                    bool droppable) {
        if (exchange != exchange_ || responseDone_ || closing_) {
            exchange->frameWritten(frameBytes);
            return;
        }
        const int limit = exchange->maxQueuedFrames();
        while (limit > 0 && queuedFrames_ >= limit && dropOldestFrame()) {
        }
        ++queuedFrames_;
        outgoing_.push_back({std::move(bytes), frameBytes, {}, droppable, 0});
    }

    // A burst of frames for the strand to write, behind what waits; then one write is started.
    void takeFrames(const std::shared_ptr<HttpExchange>& exchange, const QList<QByteArray>& frames) {
        {
            std::lock_guard lock(directMutex_);
            --postedFrames_;
        }
        if (exchange != exchange_ || responseDone_ || closing_) {
            for (const QByteArray& frame : frames) {
                exchange->frameWritten(qint64(frame.size()) + BodyFrameReader::kLengthSize);
            }
            return;
        }
        closeDirectWrites();
        const int limit = exchange->maxQueuedFrames();
        if (limit > 0) {
            // Each may be dropped for a slow reader, so each waits on its own.
            for (const QByteArray& frame : frames) {
                while (queuedFrames_ >= limit && dropOldestFrame()) {
                }
                ++queuedFrames_;
                outgoing_.push_back(
                    {encodeFrame(frame, chunked_), qint64(frame.size()) + BodyFrameReader::kLengthSize, {}, true, 0});
            }
        } else {
            // One chunk in one buffer: a TLS connection then seals it in full records, one write
            // step each, where a buffer per frame took a step for every few frames.
            ++queuedFrames_;
            const std::span<const QByteArray> all(frames.constData(), std::size_t(frames.size()));
            outgoing_.push_back({encodeFrames(all, chunked_), framedSize(all), {}, false, 0});
        }
        if (!writing_) {
            doWrite();
        }
    }

    static qint64 framedSize(std::span<const QByteArray> frames) {
        qint64 bytes = 0;
        for (const QByteArray& frame : frames) {
            bytes += qint64(frame.size()) + BodyFrameReader::kLengthSize;
        }
        return bytes;
    }

    // The bytes as one chunk of the chunked coding, its size line made in place; none for none, which
    // would end the body.
    static QByteArray inChunk(const QByteArray& bytes) {
        if (bytes.isEmpty()) {
            return {};
        }
        char head[ChunkHead::kMaxSize];
        const int headSize = ChunkHead::write(bytes.size(), head);
        QByteArray chunk;
        chunk.reserve(headSize + bytes.size() + 2);
        chunk.append(head, headSize).append(bytes).append("\r\n", 2);
        return chunk;
    }

    // Frames one after the other, in one chunk when the response is chunked.
    static QByteArray encodeFrames(std::span<const QByteArray> frames, bool chunked) {
        const qint64 framed = framedSize(frames);
        QByteArray bytes;
        bytes.reserve(qsizetype(framed) + (chunked ? ChunkHead::kMaxSize + 2 : 0));
        if (chunked && framed > 0) {
            char head[ChunkHead::kMaxSize];
            bytes.append(head, ChunkHead::write(qsizetype(framed), head));
        }
        for (const QByteArray& frame : frames) {
            char length[BodyFrameReader::kLengthSize];
            qToBigEndian<quint32>(quint32(frame.size()), length);
            bytes.append(length, BodyFrameReader::kLengthSize);
            bytes += frame;
        }
        if (chunked && framed > 0) {
            bytes += "\r\n";
        }
        return bytes;
    }

    // Takes the oldest waiting frame that is not being written and not begun; false when none.
    bool dropOldestFrame() {
        for (auto it = outgoing_.begin() + (writing_ ? inFlight_ : 0); it != outgoing_.end(); ++it) {
            if (it->frameBytes > 0 && it->droppable) {
                exchange_->frameWritten(it->frameBytes);
                outgoing_.erase(it);
                --queuedFrames_;
                noteSlowReaderDrop();
                return true;
            }
        }
        return false;
    }

    // On the strand, once nothing waits: frames may go out directly again.
    void openDirectWrites() {
        if constexpr (!kIsTls) {
            std::lock_guard lock(directMutex_);
            if (streamingResponse_ && !responseDone_ && !closing_ && !writing_ && outgoing_.empty() &&
                postedFrames_ == 0 && directBacklog_.empty() && !directWriting_ && exchange_) {
                directOpen_ = true;
                directSocket_ = tcp().socket().native_handle();
                directExchange_ = exchange_.get();
                directChunked_ = chunked_;
            }
        }
    }

    // On the strand, before it writes or closes the socket: no frame goes out directly any more; a
    // direct write under way ends first (one non-blocking write), and the frames left behind it are
    // queued, in their order, ahead of whatever the strand queues next.
    void closeDirectWrites() {
        std::deque<DirectFrame> waiting;
        {
            std::unique_lock lock(directMutex_);
            directOpen_ = false;
            directExchange_ = nullptr;
            directIdle_.wait(lock, [this] { return !directWriting_; });
            waiting.swap(directBacklog_);
        }
        for (DirectFrame& entry : waiting) {
            QByteArray bytes = encodeFrame(entry.frame, chunked_);
            if (entry.sent > 0) {
                bytes = bytes.mid(entry.sent);
            }
            queueFrame(entry.exchange, std::move(bytes), entry.frameBytes, entry.sent == 0);
        }
    }

    beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream_); }
    // The body's buffer, made only while a body is read: no larger than an announced body, whose
    // block then comes from the thread's own cache in most requests, and kChunkBytes at most.
    std::span<char> chunk() {
        if (!chunk_) {
            chunkSize_ = kChunkBytes;
            if (parser_ && parser_->is_header_done()) {
                if (const auto announced = parser_->content_length(); announced && *announced > 0) {
                    chunkSize_ = std::size_t(std::min<std::uint64_t>(kChunkBytes, *announced));
                }
            }
            chunk_ = std::make_unique_for_overwrite<char[]>(chunkSize_);
        }
        return {chunk_.get(), chunkSize_};
    }
    TavLogger& log() { return *environment_->log; }

    const HttpLimits& limits() const { return environment_->limits; }
    ReplyByteCap& replyBytes() { return *environment_->replyBytes; }

    // Between requests: waits for the first byte of the next one (or takes bytes already read).
    void awaitRequest() {
        idleTimer_.cancel();
        closeDirectWrites();
        streamingResponse_ = false;
        queuedFrames_ = 0;
        streamEndTimer_.cancel();
        parser_.emplace();
        parser_->header_limit(HttpSessionEnvironment::kMaxHeaderSize);
        // Bodies are bounded by this session itself, streamed ones not at all.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        releaseHeldBody();
        body_ = QByteArray();
        chunk_.reset();
        frames_ = BodyFrameReader();
        streamingBody_ = false;
        bodyDone_ = false;
        responseDone_ = false;
        chunked_ = false;
        exchange_.reset();
        servlet_.reset();
        if (buffer_.size() > 0) {
            readHeader();
            return;
        }
        // A new connection is opened for a request, which comes at once.
        if (firstRequest_) {
            tcp().expires_at(std::min(acceptedAt_ + limits().idleTimeout, firstHeaderDeadline()));
        } else {
            tcp().expires_after(limits().idleTimeout);
        }
        reading_ = true;
        stream_.async_read_some(buffer_.prepare(kWatchBytes),
                                [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->onFirstBytes(ec, n);
                                });
    }

    void onFirstBytes(beast::error_code ec, std::size_t n) {
        reading_ = false;
        if (keptBytesRead(ec, n)) {
            readHeader();
        }
    }

    // After a read into buffer_: the bytes kept for the parser, or false when the session ends.
    bool keptBytesRead(beast::error_code ec, std::size_t n) {
        if (closing_) {
            return false;
        }
        if (ec) {
            shutdown();
            return false;
        }
        buffer_.commit(n);
        return true;
    }

    // The deadline of a new connection's first header: its accept and the header deadline.
    Clock::time_point firstHeaderDeadline() const { return acceptedAt_ + limits().headerTimeout; }

    void readHeader() {
        // One deadline for the header and the body the server holds, from the request's first
        // byte: it is not renewed by each read, so a client that trickles cannot keep a request
        // open. The header alone has a shorter one.
        requestStartedAt_ = Clock::now();
        const Clock::time_point headerDeadline =
            firstRequest_ ? firstHeaderDeadline() : requestStartedAt_ + limits().headerTimeout;
        tcp().expires_at(std::min(requestStartedAt_ + limits().requestTimeout, headerDeadline));
        reading_ = true;
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
    }

    // A header that did not arrive whole: an answer for a malformed or oversized one, nothing for a
    // connection that ended or timed out.
    void refuseHeader(beast::error_code ec) {
        if (ec == http::error::header_limit) {
            writeStatus(431, "Request Header Fields Too Large");
        } else if (ec.category() == beast::error_code(http::error::bad_method).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
            writeStatus(400, "Bad Request");
        } else {
            shutdown();
        }
    }

    void onHeader(beast::error_code ec) {
        reading_ = false;
        if (closing_) {
            return;
        }
        if (ec) {
            refuseHeader(ec);
            return;
        }
        firstRequest_ = false;
        tcp().expires_at(requestStartedAt_ + limits().requestTimeout);
        auto& request = parser_->get();
        keepAlive_ = request.keep_alive();
        if (!isPlainChunkedOrNone(request)) {
            writeStatus(400, "Bad Request");
            return;
        }
        const QString target = QString::fromUtf8(request.target().data(), qsizetype(request.target().size()));
        if (request.method() == http::verb::get && !environment_->probePath.isEmpty() &&
            ServletRouter::pathOf(target) == environment_->probePath) {
            answerProbe();
            return;
        }
        if (request.method() != http::verb::post) {
            writeStatus(405, "Method Not Allowed", "Allow: POST\r\n");
            return;
        }
        servlet_ = environment_->router->route(target);
        if (!servlet_) {
            log().warnMessage(
                QStringLiteral("No servlet at %1").arg(ClientText::forLog(ServletRouter::pathOf(target))),
                "-[HttpSession onHeader]");
            writeStatus(404, "Not Found");
            return;
        }
        servletPath_ = ServletRouter::pathOf(target);
        const auto host = request[http::field::host];
        serviceAddress_ = HttpExchange::ServiceAddress{
            environment_->serviceHosts, kIsTls, QString::fromUtf8(host.data(), qsizetype(host.size())), target,
            localAddress_};
        const auto length = parser_->content_length();
        const bool streams = servlet_->streamsRequestBody();
        if (length && *length > std::uint64_t(HttpSessionEnvironment::kMaxRequestBody) && !streams) {
            writeStatus(413, "Payload Too Large");
            return;
        }
        if (parser_->is_done()) {
            bodyDone_ = true;
            dispatch({});
            return;
        }
        if (request.version() >= 11 && beast::iequals(request[http::field::expect], "100-continue")) {
            // The client waits for this before it sends the body.
            enqueue("HTTP/1.1 100 Continue\r\n\r\n");
        }
        readBody();
    }

    // A Transfer-Encoding is exactly "chunked", once, on HTTP/1.1: any other coding or list beside a
    // Content-Length leaves the end of the body to a guess that a proxy in front may make otherwise,
    // and HTTP/1.0 has no transfer codings at all.
    static bool isPlainChunkedOrNone(const http::request<http::buffer_body>& request) {
        const auto [first, last] = request.equal_range(http::field::transfer_encoding);
        if (first == last) {
            return true;
        }
        if (request.version() < 11 || std::next(first) != last) {
            return false;
        }
        beast::string_view value = first->value();
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
            value.remove_suffix(1);
        }
        return beast::iequals(value, "chunked");
    }

    // A GET of the probe path: a short text, and the connection stays open when the request ended.
    void answerProbe() {
        bodyDone_ = parser_->is_done();
        writeResponse(200, "OK", "text/plain; charset=utf-8", QByteArray(HttpSessionEnvironment::kProbeText));
    }

    // Before the wait for more of a body the server holds: the bytes read so far count against the
    // cap while it waits (a body that arrives whole is never held; one announced but not sent
    // takes no room). False when they do not fit.
    bool holdBodyWhileWaiting() {
        beast::error_code ec;
        if (buffer_.size() > 0 || tcp().socket().available(ec) > 0) {
            return true;
        }
        const qint64 held = body_.size();
        if (held <= heldBodyBytes_) {
            return true;
        }
        if (!environment_->reserveBodyBytes(held - heldBodyBytes_)) {
            return false;
        }
        heldBodyBytes_ = held;
        return true;
    }

    void releaseHeldBody() {
        if (heldBodyBytes_ > 0) {
            environment_->releaseBodyBytes(heldBodyBytes_);
            heldBodyBytes_ = 0;
        }
    }

    void readBody() {
        auto& body = parser_->get().body();
        body.data = chunk().data();
        body.size = chunk().size();
        body.more = true;
        reading_ = true;
        http::async_read_some(
            stream_, buffer_, *parser_,
            [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onBody(ec); });
    }

    void onBody(beast::error_code ec) {
        reading_ = false;
        if (ec == http::error::need_buffer) {
            ec = {};
        }
        if (closing_) {
            return;
        }
        if (ec) {
            shutdown();
            return;
        }
        const qsizetype produced = qsizetype(chunk().size() - parser_->get().body().size);
        const auto announced = parser_->content_length();
        if (body_.isEmpty() && announced &&
            *announced <= std::uint64_t(HttpSessionEnvironment::kMaxRequestBody) &&
            !servlet_->streamsRequestBody()) {
            // Room for the whole body at once: no copies as it grows, and no more than it needs.
            body_.reserve(qsizetype(*announced));
        }
        bodyDone_ = parser_->is_done();
        body_.append(chunk().data(), produced);
        if (servlet_->streamsRequestBody()) {
            if (const auto headSize = MessageCodec::binaryMessageSize(body_)) {
                streamingBody_ = true;
                const QByteArray rest = body_.mid(*headSize);
                const bool accepted = dispatch(body_.left(*headSize));
                if (!accepted || closing_) {
                    return;
                }
                feedBody(rest);
                continueStreamedBody();
                return;
            }
        }
        if (body_.size() > HttpSessionEnvironment::kMaxRequestBody) {
            writeStatus(413, "Payload Too Large");
            return;
        }
        if (bodyDone_) {
            dispatch(body_);
            return;
        }
        if (!holdBodyWhileWaiting()) {
            writeStatus(503, "Service Unavailable");
            return;
        }
        readBody();
    }

    void feedBody(const QByteArray& bytes) {
        const bool failedBefore = frames_.failed();
        for (const QByteArray& frame : frames_.feed(bytes)) {
            exchange_->deliverBodyFrame(frame);
        }
        if (frames_.failed() && !failedBefore) {
            exchange_->endBody(false);
        }
    }

    void continueStreamedBody() {
        if (closing_) {
            return;
        }
        if (!bodyDone_) {
            parseStreamedBody();
            return;
        }
        exchange_->endBody(frames_.atFrameBoundary() && !frames_.failed());
        if (responseDone_ && !writing_) {
            afterResponse();
        } else if (!responseDone_) {
            watchConnection();
        }
    }

    // A streamed body after its head: the bytes the buffer holds are parsed whole, their frames
    // delivered, then the socket is read for more. The parser is fed here rather than by a
    // composed read of the parser, which takes a read for a chunk's head and another, and a post,
    // for its data, and goes through the stream's timer, which a streamed body does not use.
    void parseStreamedBody() {
        auto& body = parser_->get().body();
        parser_->eager(true);
        for (;;) {
            beast::error_code ec = http::error::need_more;
            std::size_t used = 0;
            body.data = chunk().data();
            body.size = chunk().size();
            body.more = true;
            if (buffer_.size() > 0) {
                used = parser_->put(buffer_.data(), ec);
                buffer_.consume(used);
            }
            const qsizetype produced = qsizetype(chunk().size() - body.size);
            if (ec && ec != http::error::need_more && ec != http::error::need_buffer) {
                shutdown();
                return;
            }
            bodyDone_ = parser_->is_done();
            if (produced > 0) {
                feedBody(QByteArray(chunk().data(), produced));
                if (closing_) {
                    return;
                }
            }
            if (bodyDone_) {
                continueStreamedBody();
                return;
            }
            if (ec == http::error::need_more || buffer_.size() == 0 || (used == 0 && produced == 0)) {
                break;
            }
        }
        readStreamedBody();
    }

    void readStreamedBody() {
        reading_ = true;
        auto onRead = [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
            self->reading_ = false;
            if (self->keptBytesRead(ec, n)) {
                self->parseStreamedBody();
            }
        };
        if constexpr (kIsTls) {
            // The stream's read has the deadline a write set last: none.
            tcp().expires_never();
            stream_.async_read_some(buffer_.prepare(kWatchBytes), std::move(onRead));
        } else {
            // Past the stream's timer: a streamed body has no deadline, and a write's deadline
            // closes the socket, which ends this read too.
            tcp().socket().async_read_some(buffer_.prepare(kWatchBytes), std::move(onRead));
        }
    }

    // False when the request was refused before reaching its servlet.
    bool dispatch(const QByteArray& head) {
        const MessageForm form = MessageCodec::formOf(head);
        const qsizetype headSize = head.size();
        const std::shared_ptr<NetworkMessage> request = MessageCodec::decode(head);
        QSet<QString> tokenTexts;
        if (request && form == MessageForm::Xml) {
            tokenTexts = MessageCodec::xmlTokenTexts(head, SessionAuthority::kMaxSessionIdLength);
        }
        // Decoded, the body is no longer held (head may be body_ itself: not used below).
        releaseHeldBody();
        body_ = QByteArray();
        if (!request) {
            log().debugMessage(QStringLiteral("Request body of %1 bytes at %2 does not decode")
                                   .arg(headSize)
                                   .arg(servletPath_),
                               "-[HttpSession dispatch]");
            writeStatus(400, "Bad Request");
            return false;
        }
        exchange_ = std::make_shared<HttpExchange>(this->weak_from_this(), environment_->gate,
                                                   environment_->replyBytes, servletPath_, remoteAddress_,
                                                   form, environment_->sessions, streamingBody_);
        exchange_->setRequestId(request->msgID());
        exchange_->setServiceAddress(serviceAddress_);
        exchange_->setXmlTokenTexts(std::move(tokenTexts));
        tcp().expires_never();
        std::shared_ptr<NetworkMessage> reply;
        try {
            reply = servlet_->handle(*request, *exchange_);
        } catch (const std::exception& e) {
            log().errorMessage(
                QStringLiteral("Servlet %1 failed: %2").arg(servlet_->name(), QString::fromUtf8(e.what())),
                "-[HttpSession dispatch]");
            exchange_->markDone();
            writeStatus(500, "Internal Server Error");
            return true;
        }
        if (reply) {
            exchange_->markDone();
            writeReply(*reply);
            return true;
        }
        // A held request of a signed-in session counts against its login, not its address.
        ticket_.holdFor(exchange_->sessionLogin());
        switch (exchange_->mode()) {
        case HttpExchange::Mode::Deferred:
            break;
        case HttpExchange::Mode::Streaming:
            writeStreamHeader();
            break;
        case HttpExchange::Mode::Immediate:
            exchange_->markDone();
            writeStatus(500, "Internal Server Error");
            return true;
        }
        if (bodyDone_ && !streamingBody_) {
            watchConnection();
        }
        return true;
    }

    void writeReply(NetworkMessage& reply) {
        // Whatever the servlet did, the reply goes under its request's id.
        reply.setMsgID(exchange_->requestId());
        // What the servlet reserved as it built the reply, and at least the reply's least size
        // before it is encoded: a large reply beyond the cap is refused, never encoded.
        qint64 counted = exchange_->takeReservedReplyBytes();
        const qint64 least = MessageCodec::minimumEncodedSize(reply);
        if (least > counted) {
            if (least <= ReplyByteCap::kSmallReplyBytes) {
                replyBytes().add(least - counted);
            } else if (!replyBytes().reserve(least - counted)) {
                replyBytes().release(counted);
                log().debugMessage(QStringLiteral("Reply of %1 bytes or more to %2 at %3 refused: replies "
                                                  "waiting to be written are at the cap")
                                       .arg(least)
                                       .arg(ClientText::forLog(reply.msgOperation()), servletPath_),
                                   "-[HttpSession writeReply]");
                writeStatus(503, "Service Unavailable");
                return;
            }
            counted = least;
        }
        std::optional<QByteArray> body = MessageCodec::encode(reply);
        if (!body) {
            // A reply that its form cannot hold (a field or count over the binary limits).
            replyBytes().release(counted);
            writeStatus(500, "Internal Server Error");
            return;
        }
        if (body->size() > Servlet::kMaxReplyBytes) {
            replyBytes().release(counted);
            log().errorMessage(QStringLiteral("Reply of %1 bytes to %2 at %3 is over the limit of %4 bytes")
                                   .arg(body->size())
                                   .arg(reply.msgOperation(), servletPath_)
                                   .arg(Servlet::kMaxReplyBytes),
                               "-[HttpSession writeReply]");
            writeStatus(500, "Internal Server Error");
            return;
        }
        // The encoder makes room for the worst case of escapes; what waits is the reply alone.
        if (body->capacity() - body->size() > body->size() / 8) {
            body->squeeze();
        }
        const qint64 held = body->capacity();
        if (held > counted) {
            replyBytes().add(held - counted);
        } else {
            replyBytes().release(counted - held);
        }
        const bool binary = exchange_->form() == MessageForm::Binary;
        writeResponse(200, "OK", binary ? "application/octet-stream" : "text/xml; charset=utf-8", *body, "",
                      held);
    }

    void writeStatus(int status, const char* reason, const char* extraHeaders = "") {
        keepAlive_ = false;
        writeResponse(status, reason, "text/plain", {}, extraHeaders);
    }

    // countedBytes: what the body counts against the reply cap until it is written.
    void writeResponse(int status, const char* reason, const char* contentType, const QByteArray& body,
                       const char* extraHeaders = "", qint64 countedBytes = 0) {
        if (!bodyDone_) {
            keepAlive_ = false;
        }
        QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
        head += QByteArray("Content-Type: ") + contentType + "\r\n";
        head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        head += extraHeaders;
        head += keepAlive_ ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
        responseDone_ = true;
        // The whole reply has one deadline, whether the client reads slowly or not at all.
        tcp().expires_after(limits().writeTimeout);
        enqueue(std::move(head), 0, body, false, countedBytes);
    }

    void writeStreamHeader() {
        QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
        if (parser_->get().version() >= 11) {
            chunked_ = true;
            head += "Transfer-Encoding: chunked\r\n\r\n";
        } else {
            keepAlive_ = false;
            head += "Connection: close\r\n\r\n";
        }
        streamingResponse_ = true;
        enqueue(head);
    }

    void enqueue(QByteArray bytes, qint64 frameBytes = 0, QByteArray body = {}, bool droppable = false,
                 qint64 replyBytes = 0) {
        // The strand writes now: no frame may go out directly until it is done.
        closeDirectWrites();
        outgoing_.push_back({std::move(bytes), frameBytes, std::move(body), droppable, replyBytes});
        if (!writing_) {
            doWrite();
        }
    }

    void doWrite() {
        writing_ = true;
        if (streamingResponse_) {
            // Each write of a stream has the deadline that a whole reply has.
            tcp().expires_after(limits().writeTimeout);
        }
        // What waits goes out in one write, up to a bound: frames of a stream come in bursts (a
        // publication's pushes), and one write each would cost a record and a system call apiece.
        writeBuffers_.clear();
        std::size_t bytes = 0;
        inFlight_ = 0;
        for (const Outgoing& entry : outgoing_) {
            const std::size_t size = std::size_t(entry.bytes.size() + entry.body.size());
            if (inFlight_ > 0 && (bytes + size > kMaxWriteBytes || inFlight_ >= kMaxWriteEntries)) {
                break;
            }
            writeBuffers_.push_back(net::buffer(entry.bytes.constData(), std::size_t(entry.bytes.size())));
            if (!entry.body.isEmpty()) {
                writeBuffers_.push_back(net::buffer(entry.body.constData(), std::size_t(entry.body.size())));
            }
            bytes += size;
            ++inFlight_;
        }
        net::async_write(
            stream_, writeBuffers_,
            [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onWrite(ec); });
    }

    void onWrite(beast::error_code ec) {
        writing_ = false;
        for (; inFlight_ > 0; --inFlight_) {
            if (exchange_ && outgoing_.front().frameBytes > 0) {
                exchange_->frameWritten(outgoing_.front().frameBytes);
                --queuedFrames_;
            }
            replyBytes().release(outgoing_.front().replyBytes);
            outgoing_.pop_front();
        }
        if (closing_) {
            return;
        }
        if (ec) {
            shutdown();
            return;
        }
        if (!outgoing_.empty()) {
            doWrite();
        } else if (responseDone_) {
            afterResponse();
        } else if (streamingResponse_) {
            tcp().expires_never();
            openDirectWrites();
        }
    }

    // The whole response is out.
    void afterResponse() {
        if (!keepAlive_) {
            if (!bodyDone_ && !reading_) {
                lingerThenClose();
            } else {
                shutdown();
            }
            return;
        }
        if (!bodyDone_) {
            return;
        }
        if (!watching_) {
            awaitRequest();
            return;
        }
        // The read watching the connection has no deadline; the wait for a next request has.
        idleTimer_.expires_after(limits().idleTimeout);
        idleTimer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            if (!ec && self->watching_ && self->responseDone_) {
                self->shutdown();
            }
        });
    }

    // While an answer is pending and the request body has ended, a read notices a client that goes
    // away; bytes of a next request stay in the buffer for its parser.
    void watchConnection() {
        if (watching_ || reading_ || closing_) {
            return;
        }
        watching_ = true;
        // The read has no deadline of its own: it would keep the one a write set last (a stream's
        // head), and cut a stream that is still busy once that passes. A pending write keeps its own.
        tcp().expires_never();
        stream_.async_read_some(
            buffer_.prepare(kWatchBytes),
            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) { self->onWatch(ec, n); });
    }

    void onWatch(beast::error_code ec, std::size_t n) {
        watching_ = false;
        if (keptBytesRead(ec, n) && responseDone_ && !writing_ && outgoing_.empty()) {
            afterResponse();
        }
    }

    void shutdown() {
        if (closing_) {
            return;
        }
        closing_ = true;
        closeDirectWrites();
        endExchange();
        closeTransport();
    }

    void endExchange() {
        idleTimer_.cancel();
        streamEndTimer_.cancel();
        if (exchange_ && !responseDone_) {
            exchange_->markClosed();
        } else if (exchange_) {
            exchange_->endBody(false);
        }
    }

    void closeTransport() {
        beast::error_code ignored;
        if constexpr (kIsTls) {
            if (!reading_ && !watching_ && !writing_) {
                tcp().expires_after(std::chrono::seconds(5));
                stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
                    beast::error_code ignoredClose;
                    self->tcp().socket().close(ignoredClose);
                });
                return;
            }
        } else {
            tcp().socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
        }
        tcp().socket().close(ignored);
    }

    // After an answer given before the body was read: closing at once would make the client's
    // system drop the answer on a reset, so the rest of the body is read and dropped first, for a
    // while, after the answer has been marked as the connection's last.
    void lingerThenClose() {
        if (closing_) {
            return;
        }
        closing_ = true;
        closeDirectWrites();
        endExchange();
        if constexpr (!kIsTls) {
            beast::error_code ignored;
            tcp().socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
        }
        tcp().expires_after(HttpSessionEnvironment::kLingerTimeout);
        discardIncoming();
    }

    void discardIncoming() {
        reading_ = true;
        stream_.async_read_some(net::buffer(chunk().data(), chunk().size()),
                                [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->reading_ = false;
                                    self->lingerBytes_ += qint64(n);
                                    if (ec || self->lingerBytes_ > HttpSessionEnvironment::kMaxLingerBytes) {
                                        self->closeTransport();
                                        return;
                                    }
                                    self->discardIncoming();
                                });
    }

    // What one write sends: bytes, and a body after them in the same write (no copy, one segment).
    struct Outgoing {
        QByteArray bytes;
        qint64 frameBytes;
        QByteArray body;
        // A whole frame not yet begun, which a full queue may drop.
        bool droppable = false;
        // What the body counts against the reply cap.
        qint64 replyBytes = 0;
    };
    static constexpr std::size_t kWatchBytes = 4096;
    // One write takes at most this much of what waits (at least one entry, whatever its size).
    static constexpr std::size_t kMaxWriteBytes = 64 * 1024;
    static constexpr int kMaxWriteEntries = 256;

    Stream stream_;
    const std::shared_ptr<HttpSessionEnvironment> environment_;
    ConnectionShares::Ticket ticket_;
    const Clock::time_point acceptedAt_ = Clock::now();
    // Whether no header has arrived yet on this connection.
    bool firstRequest_ = true;
    Clock::time_point requestStartedAt_{};
    net::steady_timer idleTimer_;
    net::steady_timer streamEndTimer_;
    QString remoteAddress_;
    QString localAddress_;
    QString servletPath_;
    HttpExchange::ServiceAddress serviceAddress_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::buffer_body>> parser_;
    // Made for reading a body and dropped between requests: an idle connection does not keep it.
    static constexpr std::size_t kChunkBytes = 16384;
    std::unique_ptr<char[]> chunk_;
    std::size_t chunkSize_ = 0;
    QByteArray body_;
    BodyFrameReader frames_;
    qint64 heldBodyBytes_ = 0;
    qint64 lingerBytes_ = 0;
    std::shared_ptr<Servlet> servlet_;
    std::shared_ptr<HttpExchange> exchange_;
    std::deque<Outgoing> outgoing_;
    // The entries at the front of outgoing_ that the write under way carries, and its buffers.
    int inFlight_ = 0;
    std::vector<net::const_buffer> writeBuffers_;
    bool streamingBody_ = false;
    bool bodyDone_ = false;
    bool responseDone_ = false;
    bool keepAlive_ = false;
    bool chunked_ = false;
    bool reading_ = false;
    bool watching_ = false;
    bool writing_ = false;
    bool closing_ = false;
    bool streamingResponse_ = false;
    int queuedFrames_ = 0;

    // Direct writes of frames from the threads that write them: open only while the strand writes
    // nothing and no frame posted to it waits, closed before the strand writes or closes the socket.
    // The mutex guards these fields only and is never held across a write: one thread at a time
    // writes directly (directWriting_), and frames that come meanwhile wait in directBacklog_ for it.
    std::mutex directMutex_;
    std::condition_variable directIdle_;
    bool directOpen_ = false;
    bool directWriting_ = false;
    int directSocket_ = -1;
    const HttpExchange* directExchange_ = nullptr;
    bool directChunked_ = false;
    int postedFrames_ = 0;
    std::deque<DirectFrame> directBacklog_;
};

} // namespace tavmesh::server
