/*
 * Runs a connection as a chain of asynchronous steps: readHeader(), then readBody() until the
 * request is whole, then dispatch() to the servlet, and the answer out through enqueue(). For a
 * streamed body, dispatch() comes as soon as the leading message is in, and the rest goes to the
 * exchange frame by frame. Once the response is written and the body read, afterResponse() returns
 * to readHeader() or closes. At most one read and one write are pending at a time, tracked by
 * reading_, watching_ and writing_, while exchange_ ties late answers to their own request.
 */
#pragma once

#include "core/NetworkMessage.h"
#include "server/BodyFrameReader.h"
#include "server/HttpSessionEnvironment.h"
#include "server/MessageCodec.h"

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <deque>
#include <exception>
#include <limits>
#include <type_traits>

namespace tavmesh::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One connection, plain or TLS: reads POSTs one after the other, hands each to its servlet and
// writes the answer, which may come later (deferred) or as a stream of frames. Everything runs on
// the connection's strand; replies from other threads are posted onto it.
template <class Stream>
class HttpSession : public ExchangeHost, public std::enable_shared_from_this<HttpSession<Stream>> {
public:
    static constexpr bool kIsTls = !std::is_same_v<Stream, beast::tcp_stream>;

    HttpSession(Stream stream, std::shared_ptr<const HttpSessionEnvironment> environment)
        : stream_(std::move(stream)), environment_(std::move(environment)) {
        beast::error_code ec;
        // Taken while the peer is known to the socket; if it has already gone, the address stays
        // empty.
        const auto endpoint = tcp().socket().remote_endpoint(ec);
        if (!ec) {
            remoteAddress_ = QString::fromStdString(endpoint.address().to_string());
        }
    }

    // Pending handlers own the session, so this runs when the last of them is gone, also when the
    // io_context is destroyed. The exchange may be held elsewhere and has to learn that nobody
    // will answer through it.
    ~HttpSession() override {
        if (exchange_) {
            exchange_->markClosed();
        }
    }

    void start() {
        if constexpr (kIsTls) {
            tcp().expires_after(HttpSessionEnvironment::kHandshakeTimeout);
            stream_.async_handshake(net::ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code ec) {
                                        if (ec) {
                                            self->shutdown();
                                            return;
                                        }
                                        self->readHeader();
                                    });
        } else {
            readHeader();
        }
    }

    void postReply(std::shared_ptr<HttpExchange> exchange, std::shared_ptr<NetworkMessage> reply) override {
        // Posting also fixes the order: an answer sent while handle() is still running waits until
        // dispatch() has finished.
        net::post(stream_.get_executor(), [self = this->shared_from_this(), exchange, reply] {
            // Drops an answer to an earlier request, a second answer to this one, and anything
            // that arrives after closing began.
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

    void postFrame(std::shared_ptr<HttpExchange> exchange, QByteArray bytes) override {
        net::post(stream_.get_executor(), [self = this->shared_from_this(), exchange, bytes] {
            if (exchange != self->exchange_ || self->responseDone_ || self->closing_) {
                // A dropped frame's bytes are still reported, just as onWrite() reports those of a
                // sent one.
                exchange->frameWritten(bytes.size());
                return;
            }
            QByteArray data = bytes;
            if (self->chunked_) {
                // Chunk sizes are hexadecimal: a 26-byte frame goes out as "1a", a line end, the
                // bytes and a line end, 32 bytes in all. The exchange is still told 26, the size
                // it handed in.
                data = QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n";
            }
            self->enqueue(std::move(data), bytes.size());
        });
    }

    void postStreamEnd(std::shared_ptr<HttpExchange> exchange) override {
        net::post(stream_.get_executor(), [self = this->shared_from_this(), exchange] {
            if (exchange != self->exchange_ || self->responseDone_ || self->closing_) {
                return;
            }
            exchange->markDone();
            self->responseDone_ = true;
            if (self->chunked_) {
                // The zero-size chunk ends the response and leaves the connection usable for
                // another request.
                self->enqueue("0\r\n\r\n");
            } else {
                // Without chunks only the close marks the end. The empty entry passes through the
                // queue behind the remaining frames, so onWrite() closes after they are out.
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

    // The TCP layer under either kind of stream; its timeouts cover the TLS operations above it
    // too.
    beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream_); }
    TavLogger& log() { return *environment_->log; }

    void readHeader() {
        // A parser serves a single message, so each request gets a new one. buffer_ is kept,
        // because it may already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(HttpSessionEnvironment::kMaxHeaderSize);
        // Bodies are bounded by this session itself, streamed ones not at all.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        body_.clear();
        frames_ = BodyFrameReader();
        streamingBody_ = false;
        bodyDone_ = false;
        responseDone_ = false;
        chunked_ = false;
        // From here on, a late answer to the previous request no longer matches exchange_ and is
        // dropped.
        exchange_.reset();
        servlet_.reset();
        tcp().expires_after(HttpSessionEnvironment::kIdleTimeout);
        reading_ = true;
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
    }

    void onHeader(beast::error_code ec) {
        reading_ = false;
        if (closing_) {
            return;
        }
        if (ec) {
            shutdown();
            return;
        }
        auto& request = parser_->get();
        keepAlive_ = request.keep_alive();
        if (request.method() != http::verb::post) {
            writeStatus(405, "Method Not Allowed");
            return;
        }
        const QString target = QString::fromUtf8(request.target().data(), qsizetype(request.target().size()));
        servlet_ = environment_->router->route(target);
        if (!servlet_) {
            log().warnMessage(QStringLiteral("No servlet at %1").arg(ServletRouter::pathOf(target)),
                              "-[HttpSession onHeader]");
            writeStatus(404, "Not Found");
            return;
        }
        servletPath_ = ServletRouter::pathOf(target);
        const auto length = parser_->content_length();
        // Refuses an announced oversize body before reading it. A chunked body announces no
        // length, so onBody() checks the size as it grows.
        if (length && *length > std::uint64_t(HttpSessionEnvironment::kMaxRequestBody) &&
            !servlet_->streamsRequestBody()) {
            writeStatus(413, "Payload Too Large");
            return;
        }
        // A request without a body is complete here, and an empty head goes to the decoder.
        if (parser_->is_done()) {
            bodyDone_ = true;
            dispatch({});
            return;
        }
        readBody();
    }

    void readBody() {
        // The parser moves data and lowers size as it fills the chunk, so both are set again
        // before each read.
        auto& body = parser_->get().body();
        body.data = chunk_.data();
        body.size = chunk_.size();
        body.more = true;
        // A streamed body may pause for as long as its sender likes; an ordinary one must keep
        // arriving within the idle timeout.
        if (streamingBody_) {
            tcp().expires_never();
        } else {
            tcp().expires_after(HttpSessionEnvironment::kIdleTimeout);
        }
        reading_ = true;
        http::async_read_some(
            stream_, buffer_, *parser_,
            [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onBody(ec); });
    }

    void onBody(beast::error_code ec) {
        reading_ = false;
        // This code only says that chunk_ is full, which is normal for a body larger than the
        // chunk.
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
        // size is now the space left over: 16384 less a remaining 16000 means 384 bytes arrived.
        const QByteArray piece(chunk_.data(), qsizetype(chunk_.size() - parser_->get().body().size));
        bodyDone_ = parser_->is_done();
        if (streamingBody_) {
            feedBody(piece);
            continueStreamedBody();
            return;
        }
        body_.append(piece);
        if (servlet_->streamsRequestBody()) {
            // Until the size of the leading message is known, bytes gather in body_. With 500
            // bytes in and a size of 300, the first 300 are dispatched and the other 200 are fed
            // as frames.
            if (const auto headSize = MessageCodec::binaryMessageSize(body_)) {
                // Set before dispatch(), which passes it to the new exchange.
                streamingBody_ = true;
                const QByteArray rest = body_.mid(*headSize);
                const bool accepted = dispatch(body_.left(*headSize));
                body_.clear();
                // After a refusal there may be no exchange for this request, so feedBody() must
                // not run.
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
        // Also reached by a streaming servlet whose body ended before a size was found; it is then
        // handled as an ordinary request.
        if (bodyDone_) {
            dispatch(body_);
            return;
        }
        readBody();
    }

    // Needs exchange_, so it runs only after a dispatch() that was accepted. Only the call in
    // which the reader first fails reports the failure from here.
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
            readBody();
            return;
        }
        // A body that stops in the middle of a frame counts as failed, even if the HTTP message
        // itself was complete.
        exchange_->endBody(frames_.atFrameBoundary() && !frames_.failed());
        // The response can finish before the upload does. If its last write is still running,
        // onWrite() moves on instead.
        if (responseDone_ && !writing_) {
            afterResponse();
        } else if (!responseDone_) {
            watchConnection();
        }
    }

    // False when the request was refused before reaching its servlet.
    bool dispatch(const QByteArray& head) {
        const std::shared_ptr<NetworkMessage> request = MessageCodec::decode(head);
        if (!request) {
            log().debugMessage(QStringLiteral("Request body of %1 bytes at %2 does not decode")
                                   .arg(head.size())
                                   .arg(servletPath_),
                               "-[HttpSession dispatch]");
            writeStatus(400, "Bad Request");
            return false;
        }
        // The exchange gets only a weak reference, so holding it for a deferred answer does not
        // keep a dead connection alive.
        exchange_ = std::make_shared<HttpExchange>(this->weak_from_this(), servletPath_, remoteAddress_,
                                                   MessageCodec::formOf(head), environment_->sessions,
                                                   streamingBody_);
        exchange_->setRequestId(request->msgID());
        // No timeout applies while the servlet works, as a deferred answer may take any time.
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
        // With no reply in hand, the mode tells what to expect: Deferred waits for postReply() or
        // postStatus(), Streaming sends its header now, and Immediate means the servlet gave no
        // answer, hence the 500.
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
        const std::optional<QByteArray> body = MessageCodec::encode(reply);
        if (!body) {
            // A reply that its form cannot hold (a field or count over the binary limits).
            writeStatus(500, "Internal Server Error");
            return;
        }
        // The reply goes back in the form the request came in, binary or XML.
        const bool binary = exchange_->form() == MessageForm::Binary;
        writeResponse(200, "OK", binary ? "application/octet-stream" : "text/xml; charset=utf-8", *body);
    }

    // Sends an empty body and closes afterwards. A 404 carries "Content-Length: 0" and
    // "Connection: close".
    void writeStatus(int status, const char* reason) {
        keepAlive_ = false;
        writeResponse(status, reason, "text/plain", {});
    }

    void writeResponse(int status, const char* reason, const char* contentType, const QByteArray& body) {
        // Unread body bytes would be taken for the next request, so the connection cannot be
        // reused.
        if (!bodyDone_) {
            keepAlive_ = false;
        }
        QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
        head += QByteArray("Content-Type: ") + contentType + "\r\n";
        head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        head += keepAlive_ ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
        // Means that the last bytes are queued, not that they are sent; onWrite() acts on it once
        // the queue is empty.
        responseDone_ = true;
        enqueue(head + body);
    }

    void writeStreamHeader() {
        QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
        // Chunks exist only from HTTP/1.1 on; an older client reads until the connection closes.
        if (parser_->get().version() >= 11) {
            chunked_ = true;
            head += "Transfer-Encoding: chunked\r\n\r\n";
        } else {
            keepAlive_ = false;
            head += "Connection: close\r\n\r\n";
        }
        enqueue(head);
    }

    // Writes on one stream must not overlap, so while one is running the bytes just wait in the
    // queue.
    void enqueue(QByteArray bytes, qint64 frameBytes = 0) {
        outgoing_.push_back({std::move(bytes), frameBytes});
        if (!writing_) {
            doWrite();
        }
    }

    void doWrite() {
        writing_ = true;
        // The entry stays in the queue until onWrite(), since the write reads from its memory;
        // appending to a deque does not move it.
        const QByteArray& front = outgoing_.front().bytes;
        net::async_write(
            stream_, net::buffer(front.constData(), std::size_t(front.size())),
            [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onWrite(ec); });
    }

    void onWrite(beast::error_code ec) {
        writing_ = false;
        if (exchange_ && outgoing_.front().frameBytes > 0) {
            exchange_->frameWritten(outgoing_.front().frameBytes);
        }
        outgoing_.pop_front();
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
        }
    }

    // The whole response is out.
    void afterResponse() {
        // With an unfinished body, nothing happens here: continueStreamedBody() calls again when
        // the body ends.
        if (!keepAlive_ || !bodyDone_) {
            if (!keepAlive_) {
                shutdown();
            }
            return;
        }
        // A watch still pending would be a second read on the stream; onWatch() continues from
        // here when it completes.
        if (!watching_) {
            readHeader();
        }
    }

    // While an answer is pending and the request body has ended, a read notices a client that goes
    // away; bytes of a next request stay in the buffer for its parser.
    void watchConnection() {
        if (watching_ || reading_ || closing_) {
            return;
        }
        watching_ = true;
        stream_.async_read_some(
            buffer_.prepare(kWatchBytes),
            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) { self->onWatch(ec, n); });
    }

    void onWatch(beast::error_code ec, std::size_t n) {
        watching_ = false;
        if (closing_) {
            return;
        }
        if (ec) {
            shutdown();
            return;
        }
        // The watch is not renewed after this, so a client sending ahead adds at most 4096 bytes
        // to the buffer while its answer is pending.
        buffer_.commit(n);
        if (responseDone_ && !writing_ && outgoing_.empty()) {
            afterResponse();
        }
    }

    // closing_ is set once and not cleared; handlers that complete later see it and stop.
    void shutdown() {
        if (closing_) {
            return;
        }
        closing_ = true;
        // An unanswered exchange is told that the connection is gone; an answered one only that
        // its body will bring no more.
        if (exchange_ && !responseDone_) {
            exchange_->markClosed();
        } else if (exchange_) {
            exchange_->endBody(false);
        }
        beast::error_code ignored;
        if constexpr (kIsTls) {
            // A TLS goodbye itself reads and writes, so it is sent only when no other operation is
            // pending, and gets five seconds. Otherwise the socket is closed directly.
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

    struct Outgoing {
        QByteArray bytes;
        // Size of the frame as the servlet gave it, without chunk marks; 0 for headers, whole
        // replies and end marks.
        qint64 frameBytes;
    };
    static constexpr std::size_t kWatchBytes = 4096;

    Stream stream_;
    const std::shared_ptr<const HttpSessionEnvironment> environment_;
    QString remoteAddress_;
    QString servletPath_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::buffer_body>> parser_;
    std::array<char, 16384> chunk_{};
    QByteArray body_;
    BodyFrameReader frames_;
    std::shared_ptr<Servlet> servlet_;
    // The current request's exchange, null from readHeader() until dispatch() has decoded the
    // request.
    std::shared_ptr<HttpExchange> exchange_;
    std::deque<Outgoing> outgoing_;
    bool streamingBody_ = false;
    bool bodyDone_ = false;
    bool responseDone_ = false;
    bool keepAlive_ = false;
    bool chunked_ = false;
    bool reading_ = false;
    bool watching_ = false;
    bool writing_ = false;
    bool closing_ = false;
};

} // namespace tavmesh::server
