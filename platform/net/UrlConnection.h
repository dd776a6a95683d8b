#pragma once

#include "platform/net/UrlConnectionDelegate.h"
#include "platform/net/UrlRequest.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

class QTimer;
using CURL = void;
struct curl_slist;

namespace tavmesh::platform {

class CurlDriver;
class RunLoop;

// One HTTP exchange over libcurl, run by the multi handle of the thread that starts it and driven
// by that thread's event loop. Its events reach the delegate on that thread.
//
// A delegate given by pointer is not owned: it must cancel the connection, or remove itself, before
// it goes away. A delegate given shared is kept until the connection ends (after its last callback),
// is cancelled or cannot start, and let go of then: an object that must live as long as its
// connection may be owned by it (a connection never started keeps it until it is cancelled).
//
// The connection may outlive the thread that started it. When that thread ends, its connections
// stop without a further callback; a connection started by an operation of an `OperationQueue` and
// still running when the operation returns fails (with a log line), since the worker serves no events
// between operations. A cancel from any thread, also after the end, never needs that thread.
class UrlConnection : public std::enable_shared_from_this<UrlConnection> {
public:
    // Null for a request that cannot be sent (a URL that is not http or https).
    static std::shared_ptr<UrlConnection> create(const UrlRequest& request, UrlConnectionDelegate* delegate);
    static std::shared_ptr<UrlConnection> create(const UrlRequest& request,
                                                 std::shared_ptr<UrlConnectionDelegate> delegate);
    // Whether the request names a URL this client can send to.
    static bool canSend(const UrlRequest& request);
    // Fails every connection the calling thread runs, each through its delegate's failure callback
    // (so that waits on them end at once): for the owner of a thread about to end it.
    static void failAllOnCurrentThread();
    virtual ~UrlConnection();
    UrlConnection(const UrlConnection&) = delete;
    UrlConnection& operator=(const UrlConnection&) = delete;

    // Starts the exchange on the calling thread. False when it was started or cancelled before, when
    // the client could not be set up, or on a thread that serves no events (one Qt did not start;
    // that is logged).
    bool start();
    // From any thread. Once it returns, no callback of this connection runs any more (a callback
    // running on the owning thread at that moment is waited for). A streamed body's reading end is
    // closed with an error. A connection that has ended, or whose thread has, is let go of at once.
    void cancel();
    bool isCancelled() const { return cancelled_.load(); }

    // Replaces the delegate; a shared one is kept as `create` describes.
    void setDelegate(UrlConnectionDelegate* delegate);
    void setDelegate(std::shared_ptr<UrlConnectionDelegate> delegate);
    const UrlRequest& request() const { return request_; }
    // The loop that runs the connection; null before start.
    std::shared_ptr<RunLoop> runLoop() const;

protected:
    UrlConnection(const UrlRequest& request, UrlConnectionDelegate* delegate);

private:
    friend class CurlDriver;
    struct Event {
        enum class Kind { Response, Data, Finished, Failed };
        explicit Event(Kind k) : kind(k) {}
        Kind kind;
        int statusCode = 0;
        QByteArray data;
        QString error;
    };

    bool setUpHandle(CurlDriver& driver);
    bool startLocked();
    void queueEvent(Event event);
    void dispatchEvents();
    void deliver(const Event& event);
    void deliverLocked(const Event& event);
    bool evaluateTrust(const ServerTrust& trust);
    // The delegate's answer on the server's certificate and the others it sent.
    bool evaluateChain(X509* leaf, STACK_OF(X509) * sent);
    void closeBody(const QString& error);
    void noteActivity();
    // Lets go of a shared delegate (outside the callback lock: it may be the last reference).
    void releaseDelegate();
    // Owning thread: the connection has left its driver for good.
    void markOffDriver();

    static size_t writeCallback(char* data, size_t size, size_t count, void* self);
    static size_t headerCallback(char* data, size_t size, size_t count, void* self);
    static size_t readCallback(char* buffer, size_t size, size_t count, void* self);
    static int sslContextCallback(void* curl, void* sslContext, void* self);
    static int verifyChainCallback(X509_STORE_CTX* store, void* self);
    static void resumedHandshakeCallback(const SSL* ssl, int where, int ret);
    // Where a TLS context keeps its connection, and where a TLS connection notes that its first
    // handshake was looked at.
    static int connectionIndex();
    static int handshakeSeenIndex();

    const UrlRequest request_;
    QByteArray host_;
    QByteArray urlBytes_;
    // The server the pooled connections serve ("scheme://host:port").
    QByteArray serverKey_;
    CURL* handle_ = nullptr;
    curl_slist* headerList_ = nullptr;
    char errorBuffer_[256] = {};

    // Held while the delegate runs, by start, and by cancel; guards the delegate and loop_.
    mutable std::recursive_mutex callbackMutex_;
    UrlConnectionDelegate* delegate_ = nullptr;
    std::shared_ptr<UrlConnectionDelegate> ownedDelegate_;
    std::shared_ptr<RunLoop> loop_;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> started_{false};
    // Set on the owning thread once no driver holds the connection any more.
    std::atomic<bool> offDriver_{false};

    // Owning thread only.
    std::deque<Event> events_;
    bool dispatching_ = false;
    bool queuedForDispatch_ = false;
    bool attached_ = false;
    bool paused_ = false;
    bool terminal_ = false;
    QTimer* idleTimer_ = nullptr;
};

} // namespace tavmesh::platform
