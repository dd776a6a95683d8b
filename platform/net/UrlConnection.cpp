/*
 * Runs one HTTP or HTTPS exchange on a curl easy handle, driven by the curl driver and run loop of
 * the thread that calls start. Curl's callbacks turn response heads and body bytes into events;
 * queueEvent stores them and asks the driver for a dispatch, and dispatchEvents hands them to the
 * delegate in order, with Finished or Failed as the last. Trust is the exception: the delegate is
 * asked during the TLS handshake itself, where the answer is needed. callbackMutex_ guards the
 * delegate and is held while it runs, so a cancel from another thread waits for a running
 * callback, and none follows it.
 */
#include "platform/net/UrlConnection.h"

#include "platform/net/BoundStreamPair.h"
#include "platform/log/LogSink.h"
#include "platform/net/CurlDriver.h"
#include "platform/net/FailedHosts.h"
#include "platform/net/SocketOptions.h"
#include "platform/net/TlsSessionShare.h"
#include "platform/runloop/RunLoop.h"

#include <QTimer>
#include <QUrl>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <optional>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <utility>

namespace tavmesh::platform {

namespace {
const QString kCancelledError = QStringLiteral("The connection was cancelled");
const QString kNoEventsLine = QStringLiteral(
    "UrlConnection: the connection to %1 is not started: its thread serves no events (Qt did not start it)");
// Curl calls this on a new socket before connecting it, while options can still affect the
// connection's set-up. If the family lookup fails, family keeps AF_INET. The answer is OK whatever
// becomes of the options, so a refused one does not end the connection.
int socketOptionCallback(void* self, curl_socket_t socket, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) {
        int family = AF_INET;
        socklen_t length = sizeof family;
        (void)::getsockopt(socket, SOL_SOCKET, SO_DOMAIN, &family, &length);
        SocketOptions::apply(socket, family, static_cast<UrlConnection*>(self)->request());
    }
    return CURL_SOCKOPT_OK;
}

// The host of a URL this client can send to (http or https, with a host), nothing for another. The
// last URL read on each thread is kept: a servlet's requests go to one URL, and reading it again
// costs more than the rest of a connection's set-up.
std::optional<QByteArray> hostToSendTo(const QString& text) {
    thread_local QString lastText;
    thread_local std::optional<QByteArray> lastHost;
    if (lastText.isNull() || text != lastText) {
        const QUrl url(text, QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        // An ftp URL, or one without a host, gives nothing, and that refusal is remembered like a
        // host would be.
        const bool sendable = url.isValid() && !url.host().isEmpty() &&
                              (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
        lastHost = sendable ? std::optional<QByteArray>(url.host().toUtf8()) : std::nullopt;
        lastText = text.isNull() ? QString(QLatin1String("")) : text;
    }
    return lastHost;
}

} // namespace

bool UrlConnection::canSend(const UrlRequest& request) {
    return hostToSendTo(request.url).has_value();
}

void UrlConnection::failAllOnCurrentThread() {
    CurlDriver::failAllOnCurrentThread();
}

// Null for a URL that canSend refuses. The caller keeps ownership of a delegate passed as a plain
// pointer and must keep it alive until it is replaced or the connection is done with it.
std::shared_ptr<UrlConnection> UrlConnection::create(const UrlRequest& request, UrlConnectionDelegate* delegate) {
    if (!canSend(request)) {
        return nullptr;
    }
    return std::shared_ptr<UrlConnection>(new UrlConnection(request, delegate));
}

std::shared_ptr<UrlConnection> UrlConnection::create(const UrlRequest& request,
                                                     std::shared_ptr<UrlConnectionDelegate> delegate) {
    std::shared_ptr<UrlConnection> connection = create(request, delegate.get());
    if (connection) {
        // Set without the lock, since no other thread can know the new connection yet.
        connection->ownedDelegate_ = std::move(delegate);
    }
    return connection;
}

UrlConnection::UrlConnection(const UrlRequest& request, UrlConnectionDelegate* delegate)
    : request_(request), delegate_(delegate) {
    // create has just checked this URL on the same thread, so the host comes from the remembered
    // result without a second parse.
    host_ = hostToSendTo(request.url).value_or(QByteArray());
    urlBytes_ = request.url.toUtf8();
    serverKey_ = FailedHosts::keyOf(request.url);
}

UrlConnection::~UrlConnection() {
    if (request_.bodyStream) {
        request_.bodyStream->closeReader(kCancelledError);
    }
    // The handle goes before the header list, because curl keeps a pointer to that list and does
    // not copy it.
    if (handle_ != nullptr) {
        curl_easy_cleanup(handle_);
    }
    curl_slist_free_all(headerList_);
}

void UrlConnection::setDelegate(UrlConnectionDelegate* delegate) {
    std::shared_ptr<UrlConnectionDelegate> dropped;
    // dropped is declared before the lock and therefore destroyed after it: the old delegate's
    // destructor, if this was its last reference, runs with the mutex free.
    std::lock_guard lock(callbackMutex_);
    delegate_ = delegate;
    dropped = std::move(ownedDelegate_);
}

void UrlConnection::setDelegate(std::shared_ptr<UrlConnectionDelegate> delegate) {
    std::shared_ptr<UrlConnectionDelegate> dropped;
    std::lock_guard lock(callbackMutex_);
    delegate_ = delegate.get();
    dropped = std::exchange(ownedDelegate_, std::move(delegate));
}

// Lets go of a shared delegate, which also breaks the cycle when that delegate holds the
// connection. A delegate set as a plain pointer stays in place, since nothing here owns it.
void UrlConnection::releaseDelegate() {
    std::shared_ptr<UrlConnectionDelegate> dropped;
    std::lock_guard lock(callbackMutex_);
    if (ownedDelegate_) {
        delegate_ = nullptr;
        dropped = std::move(ownedDelegate_);
    }
}

std::shared_ptr<RunLoop> UrlConnection::runLoop() const {
    std::lock_guard lock(callbackMutex_);
    return loop_;
}

// From here on cancel no longer sends a detach to the driver.
void UrlConnection::markOffDriver() {
    offDriver_.store(true);
}

bool UrlConnection::start() {
    bool started = false;
    {
        // Held throughout, so that a cancel from another thread comes before or after, never between.
        std::lock_guard lock(callbackMutex_);
        // A cancel that came first wins, and a second start is refused by the exchange. Neither
        // case touches offDriver_ or the delegate, which may still serve a running connection.
        if (cancelled_.load() || started_.exchange(true)) {
            return false;
        }
        started = startLocked();
        if (!started) {
            offDriver_.store(true);
        }
    }
    if (!started) {
        releaseDelegate();
    }
    return started;
}

bool UrlConnection::startLocked() {
    std::shared_ptr<RunLoop> loop = RunLoop::current();
    // Without a loop that serves events nothing would drive the transfer, so the start is refused
    // with a log line instead of waiting forever.
    if (!loop || !loop->servesEvents()) {
        LogSink::write(LogSink::kLevelWarn, kNoEventsLine.arg(QString::fromUtf8(host_)));
        return false;
    }
    // Recorded before the set-up, as cancel and runLoop learn the owning thread from it.
    loop_ = loop;
    CurlDriver& driver = CurlDriver::forCurrentThread();
    if (!setUpHandle(driver)) {
        return false;
    }
    if (request_.idleTimeout.count() > 0) {
        // A child of the driver, so it is deleted with the driver at the latest. It is only
        // prepared here, not started.
        idleTimer_ = new QTimer(&driver);
        idleTimer_->setSingleShot(true);
        idleTimer_->setInterval(request_.idleTimeout);
    }
    if (request_.bodyStream) {
        // The stream gets a weak reference, because the connection holds the stream and a strong
        // one would form a cycle. The wakeup is posted to the owning loop, since the handle may be
        // used only on its driver's thread; if the connection has gone by then, nothing happens.
        std::weak_ptr<UrlConnection> weak = weak_from_this();
        request_.bodyStream->setReaderWakeup([weak, owner = loop] {
            owner->post([weak] {
                if (auto self = weak.lock()) {
                    CurlDriver::forCurrentThread().resume(self);
                }
            });
        });
    }
    return driver.attach(shared_from_this());
}

bool UrlConnection::setUpHandle(CurlDriver& driver) {
    handle_ = driver.takeHandle();
    if (handle_ == nullptr) {
        return false;
    }
    CURL* h = handle_;
    driver.setCloseSocketCallback(h);
    curl_easy_setopt(h, CURLOPT_URL, urlBytes_.constData());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are not followed: a 302 reaches the delegate as a response with status 302.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals, which do not suit a process with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // Only a proxy named in the request, whatever the environment says: an empty name goes direct.
    const QByteArray proxy = request_.proxy.toUtf8();
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.constData());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    // Curl keeps this pointer and the ones to the error buffer without copying what they point to,
    // so this object must outlive the transfer.
    curl_easy_setopt(h, CURLOPT_PRIVATE, this);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer_);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &UrlConnection::writeCallback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &UrlConnection::headerCallback);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &socketOptionCallback);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, this);
    // A server with an entry gets either a new connection or a kept one that has not been idle too
    // long. With maxIdleSeconds at 10, for instance, a connection idle for 12 seconds is not
    // reused.
    if (const std::optional<FailedHosts::Reuse> reuse = FailedHosts::reuseFor(serverKey_)) {
        if (reuse->fresh) {
            curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        } else {
            curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, reuse->maxIdleSeconds);
        }
    }
    // Trust is the delegate's alone: no system CA list and no host check of curl's own. TLS sessions
    // are shared by the process's connections; a resumed one is checked all the same (see
    // resumedHandshakeCallback).
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SHARE, TlsSessionShare::handle());
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &UrlConnection::sslContextCallback);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, this);

    bool hasExpect = false;
    for (const auto& [name, value] : request_.headers) {
        hasExpect = hasExpect || name.compare("Expect", Qt::CaseInsensitive) == 0;
        // Curl's list syntax needs a semicolon to send a header without a value: "X-Mark;" goes
        // out as an empty X-Mark header, whereas "X-Mark:" would remove it.
        const QByteArray line = value.isEmpty() ? name + ';' : name + ": " + value;
        headerList_ = curl_slist_append(headerList_, line.constData());
    }
    if (!hasExpect) {
        // A name with nothing after the colon removes curl's own header. Otherwise curl could add
        // "Expect: 100-continue" to a larger POST and hold the body back while it waits for the
        // interim answer.
        headerList_ = curl_slist_append(headerList_, "Expect:");
    }
    // A GET sends no body, even when the request has one; every other method goes out as a POST. A
    // body stream takes precedence over the body bytes.
    if (request_.method == UrlRequest::Method::Get) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request_.bodyStream) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, &UrlConnection::readCallback);
        curl_easy_setopt(h, CURLOPT_READDATA, this);
        // The stream's length is not known in advance, so the body goes in chunks and ends when
        // readCallback returns 0.
        headerList_ = curl_slist_append(headerList_, "Transfer-Encoding: chunked");
    } else {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // The explicit size lets the body contain zero bytes. Curl does not copy the bytes, so
        // request_.body must stay unchanged during the transfer.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request_.body.constData());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList_);
    return true;
}

// May be called from any thread, and only the first call has an effect. No Failed event is
// reported for it: deliver skips the delegate once cancelled_ is set. A shared delegate is let go
// at the end of the call, outside the lock.
void UrlConnection::cancel() {
    std::shared_ptr<UrlConnectionDelegate> dropped;
    std::shared_ptr<RunLoop> loop;
    {
        std::lock_guard lock(callbackMutex_);
        if (cancelled_.exchange(true)) {
            return;
        }
        loop = loop_;
        if (ownedDelegate_) {
            delegate_ = nullptr;
            dropped = std::move(ownedDelegate_);
        }
    }
    closeBody(kCancelledError);
    // Never started, ended, or let go of by a thread that ended: no driver holds it any more.
    if (!loop || offDriver_.load() || loop->hasEnded()) {
        return;
    }
    // The posted call holds a strong reference, so the connection lives at least until its own
    // thread has detached it. On that thread the detach runs at once.
    std::shared_ptr<UrlConnection> self = shared_from_this();
    if (loop->isCurrent()) {
        CurlDriver::forCurrentThread().detach(self);
        return;
    }
    // Dropped unrun when the thread ends first: its driver lets go of its connections then.
    loop->post([self] { CurlDriver::forCurrentThread().detach(self); });
}

void UrlConnection::closeBody(const QString& error) {
    if (request_.bodyStream) {
        request_.bodyStream->closeReader(error);
    }
}

// Begins the idle period anew whenever bytes move. A stopped timer is left alone, so late bytes
// cannot revive it.
void UrlConnection::noteActivity() {
    if (idleTimer_ != nullptr && idleTimer_->isActive()) {
        idleTimer_->start();
    }
}

void UrlConnection::queueEvent(Event event) {
    // Nothing may follow Finished or Failed: if a failure is queued and curl then reports success,
    // the second event is discarded.
    if (terminal_) {
        return;
    }
    terminal_ = event.kind == Event::Kind::Finished || event.kind == Event::Kind::Failed;
    events_.push_back(std::move(event));
    CurlDriver::forCurrentThread().queueDispatch(shared_from_this());
}

void UrlConnection::dispatchEvents() {
    // A callback that runs a nested loop could come back here. The inner call returns at once and
    // the outer loop delivers the rest, which keeps the events in order.
    if (dispatching_) {
        return;
    }
    dispatching_ = true;
    while (!events_.empty()) {
        // Taken out of the queue before delivery, because new events may be queued during the
        // callback and writeCallback may append to the last one still there.
        const Event event = std::move(events_.front());
        events_.pop_front();
        deliver(event);
    }
    dispatching_ = false;
}

void UrlConnection::deliver(const Event& event) {
    const bool last = event.kind == Event::Kind::Finished || event.kind == Event::Kind::Failed;
    // The body's reader is closed before the callback, and also when the connection is cancelled
    // or has no delegate, so the stream's end does not depend on anyone listening.
    if (event.kind == Event::Kind::Finished) {
        closeBody(QString());
    } else if (event.kind == Event::Kind::Failed) {
        closeBody(event.error);
    }
    {
        // Keeps a shared delegate alive across its callback, which may cancel or replace it.
        std::shared_ptr<UrlConnectionDelegate> keep;
        std::lock_guard lock(callbackMutex_);
        keep = ownedDelegate_;
        if (!cancelled_.load() && delegate_ != nullptr) {
            deliverLocked(event);
        }
    }
    if (last) {
        releaseDelegate();
    }
}

// The caller holds callbackMutex_ and has checked that delegate_ is set.
void UrlConnection::deliverLocked(const Event& event) {
    switch (event.kind) {
    case Event::Kind::Response:
        delegate_->connectionDidReceiveResponse(*this, event.statusCode, true);
        break;
    case Event::Kind::Data:
        delegate_->connectionDidReceiveData(*this, event.data);
        break;
    case Event::Kind::Finished:
        delegate_->connectionDidFinishLoading(*this);
        break;
    case Event::Kind::Failed:
        delegate_->connectionDidFailWithError(*this, event.error);
        break;
    }
}

// Called in the middle of a handshake, so the answer must be there on return: a delegate that does
// not accept the challenge within its callback refuses the server. A cancelled connection or a
// missing delegate refuses it too.
bool UrlConnection::evaluateTrust(const ServerTrust& trust) {
    std::shared_ptr<UrlConnectionDelegate> keep;
    std::lock_guard lock(callbackMutex_);
    keep = ownedDelegate_;
    if (cancelled_.load() || delegate_ == nullptr) {
        return false;
    }
    if (!delegate_->connectionCanAuthenticateAgainstProtectionSpace(*this,
                                                                    AuthenticationMethod::ServerTrust)) {
        // The default handling would ask the system's authorities, which are never used here.
        return false;
    }
    AuthenticationChallenge challenge(trust);
    delegate_->connectionDidReceiveAuthenticationChallenge(*this, challenge);
    return challenge.accepted();
}

// Builds the chain with the server's own certificate first. On a client the sent list normally
// contains that certificate as well, so it is skipped there: leaf A with sent A, B, C gives A, B,
// C and not A, A, B, C.
bool UrlConnection::evaluateChain(X509* leaf, STACK_OF(X509) * sent) {
    std::vector<X509*> chain;
    if (leaf != nullptr) {
        chain.push_back(leaf);
    }
    if (sent != nullptr) {
        for (int i = 0; i < sk_X509_num(sent); ++i) {
            X509* cert = sk_X509_value(sent, i);
            if (cert != leaf) {
                chain.push_back(cert);
            }
        }
    }
    return evaluateTrust(ServerTrust(std::move(chain), QString::fromUtf8(host_)));
}

// Replaces OpenSSL's own chain check: the delegate alone decides.
int UrlConnection::verifyChainCallback(X509_STORE_CTX* store, void* self) {
    auto* connection = static_cast<UrlConnection*>(self);
    if (connection->evaluateChain(X509_STORE_CTX_get0_cert(store), X509_STORE_CTX_get0_untrusted(store))) {
        return 1;
    }
    // Returning 0 ends the handshake; the error set here is the reason that OpenSSL then reports.
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

// A resumed session skips the chain check above: the delegate decides on the chain the session was
// made with, at the end of the handshake and before anything is sent. Curl fails a connection whose
// verify result is not OK. Only the connection's first handshake is looked at: later ones of TLS
// 1.3 (new session tickets) may come while another connection of curl's uses it, when the one
// that made the context may be gone.
void UrlConnection::resumedHandshakeCallback(const SSL* constSsl, int where, int ret) {
    (void)ret;
    // OpenSSL calls this for many steps of a connection, and only the end of a handshake matters.
    if ((where & SSL_CB_HANDSHAKE_DONE) == 0) {
        return;
    }
    auto* ssl = const_cast<SSL*>(constSsl);
    if (SSL_get_ex_data(ssl, handshakeSeenIndex()) != nullptr) {
        return;
    }
    // Any non-null value serves as the mark. It is set before the test for resumption, so that
    // later handshakes are also ignored on a connection that began with a full one.
    SSL_set_ex_data(ssl, handshakeSeenIndex(), ssl);
    if (SSL_session_reused(ssl) == 0) {
        return;
    }
    auto* connection = static_cast<UrlConnection*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), connectionIndex()));
    if (connection == nullptr ||
        !connection->evaluateChain(SSL_get0_peer_certificate(ssl), SSL_get_peer_cert_chain(ssl))) {
        // An info callback cannot return a refusal, so the verdict goes through the verify result.
        SSL_set_verify_result(ssl, X509_V_ERR_APPLICATION_VERIFICATION);
    }
}

// The slot of an SSL_CTX that holds its connection, registered once per process; the static makes
// the first call from several threads register it just once.
int UrlConnection::connectionIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// A slot on the single SSL object, not on the context, since the mark belongs to one TLS
// connection.
int UrlConnection::handshakeSeenIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

size_t UrlConnection::writeCallback(char* data, size_t size, size_t count, void* self) {
    auto* connection = static_cast<UrlConnection*>(self);
    // Curl treats any other return value as a failed write, so the full length is returned even
    // when the bytes are dropped after a terminal event. Three reads of 100, 200 and 50 bytes with
    // no dispatch between them give one Data event of 350.
    const size_t length = size * count;
    connection->noteActivity();
    // Bytes read in one pass of the driver reach the delegate as one piece: a reply of many small
    // frames then costs one callback, not one for each read.
    if (!connection->terminal_ && !connection->events_.empty() &&
        connection->events_.back().kind == Event::Kind::Data) {
        connection->events_.back().data.append(data, static_cast<qsizetype>(length));
        return length;
    }
    Event event(Event::Kind::Data);
    event.data = QByteArray(data, static_cast<qsizetype>(length));
    connection->queueEvent(std::move(event));
    return length;
}

size_t UrlConnection::headerCallback(char* data, size_t size, size_t count, void* self) {
    auto* connection = static_cast<UrlConnection*>(self);
    const size_t length = size * count;
    connection->noteActivity();
    // Curl passes the head line by line, and an empty line ends it. After a 100 head the code is
    // 100 and nothing is queued; the 200 head that follows queues the Response event, ahead of its
    // body.
    const bool endOfHead =
        (length == 2 && data[0] == '\r' && data[1] == '\n') || (length == 1 && data[0] == '\n');
    if (endOfHead) {
        long code = 0;
        curl_easy_getinfo(connection->handle_, CURLINFO_RESPONSE_CODE, &code);
        // Interim responses (100 Continue and the like) are not the response.
        if (code >= 200) {
            Event event(Event::Kind::Response);
            event.statusCode = static_cast<int>(code);
            connection->queueEvent(std::move(event));
        }
    }
    return length;
}

size_t UrlConnection::readCallback(char* buffer, size_t size, size_t count, void* self) {
    auto* connection = static_cast<UrlConnection*>(self);
    const qsizetype got = connection->request_.bodyStream->read(buffer, static_cast<qsizetype>(size * count));
    // Negative means that the stream has no bytes yet, not that it has ended: curl pauses the
    // upload until the reader wakeup resumes it. Zero is the end of the body. A pause does not
    // count as activity, so the idle timer keeps running.
    if (got < 0) {
        connection->paused_ = true;
        return CURL_READFUNC_PAUSE;
    }
    if (got > 0) {
        connection->noteActivity();
    }
    return static_cast<size_t>(got);
}

int UrlConnection::sslContextCallback(void* curl, void* sslContext, void* self) {
    (void)curl;
    auto* context = static_cast<SSL_CTX*>(sslContext);
    SSL_CTX_set_cert_verify_callback(context, &UrlConnection::verifyChainCallback, self);
    // The info callback receives no user pointer, unlike the verify callback, so it finds the
    // connection through this slot.
    SSL_CTX_set_ex_data(context, connectionIndex(), self);
    SSL_CTX_set_info_callback(context, &UrlConnection::resumedHandshakeCallback);
    // A renegotiation would run the check again after the connection may be gone.
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
    return CURLE_OK;
}

} // namespace tavmesh::platform
