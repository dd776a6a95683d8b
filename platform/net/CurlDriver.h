#pragma once

#include <QObject>
#include <curl/curl.h>
#include <deque>
#include <memory>
#include <unordered_map>

class QSocketNotifier;
class QTimer;

namespace tavmesh::platform {

class UrlConnection;

// The libcurl multi handle of one thread, driven by that thread's event loop through socket
// notifiers and a timer. Connection events are collected while curl runs and handed to delegates
// only after curl has returned, so a delegate may start, cancel or wait for connections.
//
// One per thread, made by the first connection started there and destroyed when the thread ends
// (for the main thread: with the application object), which stops its connections silently. On a
// worker of an OperationQueue, connections still running when the operation returns fail.
class CurlDriver : public QObject {
public:
    static CurlDriver& forCurrentThread();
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

private:
    CurlDriver();
    struct Watch {
        QSocketNotifier* read = nullptr;
        QSocketNotifier* write = nullptr;
    };

    static int socketCallback(CURL* easy, curl_socket_t socket, int what, void* self, void* socketData);
    static int timerCallback(CURLM* multi, long timeoutMs, void* self);
    void watch(curl_socket_t socket, int what);
    void socketAction(curl_socket_t socket, int events);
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
    std::unordered_map<curl_socket_t, Watch> watches_;
    std::unordered_map<UrlConnection*, std::shared_ptr<UrlConnection>> running_;
    std::deque<std::shared_ptr<UrlConnection>> dispatch_;
};

} // namespace tavmesh::platform
