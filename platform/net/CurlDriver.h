#pragma once

#include <QObject>
#include <curl/curl.h>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

class QSocketNotifier;
class QTimer;

namespace tavmesh::platform {

class UrlConnection;

// The libcurl multi handle of one thread, driven by that thread's event loop through a timer and
// one socket notifier on an epoll set of the sockets curl asks to watch: a socket's watch changes
// with a system call, never with the event loop's own poll list, whose changes wake the loop. A
// kept connection's socket stays in the set between its requests, so the next request on it needs
// one system call, not a new notifier; should it stir meanwhile (the server closing it), it leaves
// the set then.
// Connection events are collected while curl runs and handed to delegates only after curl has
// returned, so a delegate may start, cancel or wait for connections. Easy handles of ended
// connections are kept (reset) for the thread's next ones.
//
// One per thread, made by the first connection started there and destroyed when the thread ends
// (for the main thread: with the application object), which stops its connections silently. On a
// worker of an OperationQueue, connections still running when the operation returns fail.
class CurlDriver : public QObject {
public:
    static CurlDriver& forCurrentThread();
    // libcurl's process-wide set-up, once, before its first handle or share is made.
    static void initLibrary();
    // Fails every connection the calling thread runs, each through its delegate's failure callback,
    // for an owner about to end the thread; nothing when the thread runs none.
    static void failAllOnCurrentThread();
    ~CurlDriver() override;

    bool attach(const std::shared_ptr<UrlConnection>& connection);
    // Removes a connection from the multi handle; deferred when curl is running on this thread.
    void detach(const std::shared_ptr<UrlConnection>& connection);
    void resume(const std::shared_ptr<UrlConnection>& connection);
    void queueDispatch(const std::shared_ptr<UrlConnection>& connection);
    bool insideCurl() const { return curlDepth_ > 0; }
    // An easy handle with default options, kept from an ended connection when there is one; null
    // when curl cannot make one.
    CURL* takeHandle();
    // For each easy handle of this thread: curl closes its sockets through the driver, which must
    // forget a socket before its number can be reused.
    void setCloseSocketCallback(CURL* handle);

private:
    // Spare easy handles kept for the thread's next connections.
    static constexpr std::size_t kMaxSpareHandles = 4;

    CurlDriver();

    static int socketCallback(CURL* easy, curl_socket_t socket, int what, void* self, void* socketData);
    static int timerCallback(CURLM* multi, long timeoutMs, void* self);
    static int closeSocketCallback(void* self, curl_socket_t socket);
    void watch(curl_socket_t socket, int what);
    // Hands curl the events of the watched sockets that are ready.
    void serveReadySockets();
    void socketAction(curl_socket_t socket, int events);
    void giveBackHandle(CURL* handle);
    void readInfo();
    void finish(UrlConnection* connection, CURLcode result);
    void drain();
    void removeHandle(UrlConnection* connection);
    void idleTimedOut(UrlConnection* connection);
    // Fails every running connection with `error`, logging `line` for each.
    void failRunning(const QString& error, const QString& line);

    CURLM* multi_ = nullptr;
    QTimer* timer_ = nullptr;
    int curlDepth_ = 0;
    bool operationEndWatched_ = false;
    int epoll_ = -1;
    QSocketNotifier* ready_ = nullptr;
    struct Watch {
        // What the socket is registered for in the epoll set.
        unsigned events = 0;
        // Whether curl asks for it now; a socket it let go of stays registered until it closes it.
        bool wanted = false;
    };
    std::unordered_map<curl_socket_t, Watch> watches_;
    std::vector<CURL*> spareHandles_;
    std::unordered_map<UrlConnection*, std::shared_ptr<UrlConnection>> running_;
    std::deque<std::shared_ptr<UrlConnection>> dispatch_;
};

} // namespace tavmesh::platform
