/*
 * Runs a thread's libcurl transfers from its Qt event loop. Curl says through callbacks which
 * sockets and which timeout it wants; a ready socket or an expired timer leads back into
 * socketAction(), which lets curl work, collects the ended transfers and then hands queued events
 * to the connections. The depth counter marks the time spent inside curl, when handles must not be
 * removed and delegates must not be called. running_ owns the attached connections and is keyed by
 * raw pointer, so a late signal can look its connection up before touching it. Nothing here is
 * locked: a driver belongs to its own thread.
 */
#include "platform/net/CurlDriver.h"

#include "platform/log/LogSink.h"
#include "platform/net/FailedHosts.h"
#include "platform/net/UrlConnection.h"
#include "platform/runloop/OperationQueue.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/epoll.h>
#include <unistd.h>
#include <utility>

namespace tavmesh::platform {

namespace {

const QString kTimedOutError = QStringLiteral("The request timed out");
const QString kThreadEndedError = QStringLiteral("The connection's thread ended");
const QString kOperationReturnedError =
    QStringLiteral("The operation that started the connection returned before it ended");
const QString kOperationReturnedLine = QStringLiteral(
    "UrlConnection: the connection to %1 fails: the pool operation that started it returned before it ended");

const QString kThreadEndingLine =
    QStringLiteral("UrlConnection: the connection to %1 fails: its thread is being ended");
const QString kNoEpollLine = QStringLiteral("UrlConnection: no epoll set for this thread's connections: %1");

// Ready sockets taken from the epoll set at a time; more wait for the loop's next turn.
constexpr int kReadyBatch = 16;

thread_local std::unique_ptr<CurlDriver> threadDriver;

// CURL_POLL_INOUT carries both bits, so it passes both tests and becomes EPOLLIN | EPOLLOUT.
unsigned epollEventsOf(int what) {
    unsigned events = 0;
    if ((what & CURL_POLL_IN) != 0) {
        events |= EPOLLIN;
    }
    if ((what & CURL_POLL_OUT) != 0) {
        events |= EPOLLOUT;
    }
    return events;
}

int curlEventsOf(unsigned events) {
    int what = 0;
    // A hang-up reads as the end of the stream.
    if ((events & (EPOLLIN | EPOLLHUP)) != 0) {
        what |= CURL_CSELECT_IN;
    }
    if ((events & EPOLLOUT) != 0) {
        what |= CURL_CSELECT_OUT;
    }
    if ((events & EPOLLERR) != 0) {
        what |= CURL_CSELECT_ERR;
    }
    return what;
}

} // namespace

void CurlDriver::initLibrary() {
    static std::once_flag globalInit;
    std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlDriver& CurlDriver::forCurrentThread() {
    if (!threadDriver) {
        initLibrary();
        threadDriver.reset(new CurlDriver);
        // The driver goes while its thread's event dispatcher still exists.
        QThread* thread = QThread::currentThread();
        QCoreApplication* app = QCoreApplication::instance();
        if (app != nullptr && thread == app->thread()) {
            qAddPostRoutine([] { threadDriver.reset(); });
        } else {
            // The lambda has to run on the ending thread, because threadDriver names a different
            // driver on each thread. The QThread object usually belongs to the thread that created
            // it, so a queued call would reset that one's driver instead.
            QObject::connect(
                thread, &QThread::finished, thread, [] { threadDriver.reset(); }, Qt::DirectConnection);
        }
    }
    return *threadDriver;
}

void CurlDriver::failAllOnCurrentThread() {
    if (threadDriver) {
        threadDriver->failRunning(kThreadEndedError, kThreadEndingLine);
    }
}

CurlDriver::CurlDriver() {
    multi_ = curl_multi_init();
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
        LogSink::write(LogSink::kLevelError, kNoEpollLine.arg(QString::fromLocal8Bit(std::strerror(errno))));
    } else {
        // An epoll descriptor is itself readable while a socket in its set is ready, so one
        // notifier serves them all.
        ready_ = new QSocketNotifier(static_cast<qintptr>(epoll_), QSocketNotifier::Read, this);
        connect(ready_, &QSocketNotifier::activated, this, [this] { serveReadySockets(); });
    }
    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, [this] { socketAction(CURL_SOCKET_TIMEOUT, 0); });
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlDriver::socketCallback);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlDriver::timerCallback);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

CurlDriver::~CurlDriver() {
    // Curl could otherwise call back into watch() and the timer while handles are removed below.
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
    for (auto& [raw, connection] : running_) {
        curl_multi_remove_handle(multi_, raw->handle_);
        raw->attached_ = false;
        raw->markOffDriver();
        raw->closeBody(kThreadEndedError);
        // A shared delegate may own its connection: neither would ever go.
        raw->releaseDelegate();
    }
    for (const auto& connection : dispatch_) {
        connection->releaseDelegate();
    }
    running_.clear();
    dispatch_.clear();
    for (CURL* handle : spareHandles_) {
        curl_easy_cleanup(handle);
    }
    curl_multi_cleanup(multi_);
    delete ready_;
    if (epoll_ >= 0) {
        ::close(epoll_);
    }
}

CURL* CurlDriver::takeHandle() {
    if (spareHandles_.empty()) {
        return curl_easy_init();
    }
    CURL* handle = spareHandles_.back();
    spareHandles_.pop_back();
    return handle;
}

// Keeps up to kMaxSpareHandles handles and frees one beyond that. The reset also drops the
// close-socket callback, so setCloseSocketCallback() has to be called again for each connection
// that takes the handle.
void CurlDriver::giveBackHandle(CURL* handle) {
    if (spareHandles_.size() >= kMaxSpareHandles) {
        curl_easy_cleanup(handle);
        return;
    }
    // Reset now, so that a kept handle points at nothing of the connection that used it.
    curl_easy_reset(handle);
    spareHandles_.push_back(handle);
}

// On failure nothing is recorded and the handle stays with the connection. On success running_
// holds the connection until it is removed, so it survives its starter letting go of it.
bool CurlDriver::attach(const std::shared_ptr<UrlConnection>& connection) {
    // Without its set no socket would be watched: the request would only wait out its deadline.
    if (epoll_ < 0 || curl_multi_add_handle(multi_, connection->handle_) != CURLM_OK) {
        return false;
    }
    connection->attached_ = true;
    running_[connection.get()] = connection;
    // A pool worker serves no events between operations: what is left running then would starve.
    if (!operationEndWatched_) {
        // A false from atOperationEnd() is kept too, so the next attach() asks again. The callback
        // clears the flag before it fails the connections: if a delegate then starts a new one,
        // attach() registers again.
        operationEndWatched_ = OperationQueue::atOperationEnd([] {
            if (threadDriver) {
                threadDriver->operationEndWatched_ = false;
                threadDriver->failRunning(kOperationReturnedError, kOperationReturnedLine);
            }
        });
    }
    if (QTimer* idle = connection->idleTimer_) {
        UrlConnection* raw = connection.get();
        // The raw pointer serves only as a key: idleTimedOut() looks it up in running_ before
        // using it.
        connect(idle, &QTimer::timeout, this, [this, raw] { idleTimedOut(raw); });
        idle->start();
    }
    return true;
}

// A connection that is not attached only loses its pending events. While curl is on the stack, the
// removal is put off to the event loop, with keep holding the connection alive; if the transfer
// ends in between, the second call finds attached_ false and takes the short path.
void CurlDriver::detach(const std::shared_ptr<UrlConnection>& connection) {
    if (!connection->attached_) {
        connection->events_.clear();
        return;
    }
    if (insideCurl()) {
        std::shared_ptr<UrlConnection> keep = connection;
        QTimer::singleShot(0, this, [this, keep] { detach(keep); });
        return;
    }
    connection->events_.clear();
    removeHandle(connection.get());
}

// Must run outside curl. The easy handle leaves the multi handle before it is reset for reuse. The
// idle timer is deleted later because its own timeout signal may be what led here. Erasing the
// entry can drop the last reference, so callers hold one of their own.
void CurlDriver::removeHandle(UrlConnection* connection) {
    curl_multi_remove_handle(multi_, connection->handle_);
    giveBackHandle(std::exchange(connection->handle_, nullptr));
    connection->attached_ = false;
    connection->markOffDriver();
    if (connection->idleTimer_ != nullptr) {
        connection->idleTimer_->stop();
        connection->idleTimer_->deleteLater();
        connection->idleTimer_ = nullptr;
    }
    running_.erase(connection);
}

void CurlDriver::resume(const std::shared_ptr<UrlConnection>& connection) {
    if (!connection->attached_ || !connection->paused_) {
        return;
    }
    // Cleared before the call, because curl may run the transfer's callbacks inside
    // curl_easy_pause() and one of them may pause it again. When resume() is itself called from
    // inside curl, the depth stays above zero, and readInfo() and drain() leave the work to the
    // outer call.
    connection->paused_ = false;
    ++curlDepth_;
    curl_easy_pause(connection->handle_, CURLPAUSE_CONT);
    --curlDepth_;
    readInfo();
    drain();
}

// The flag keeps a connection in the queue once, however many events it gathers before drain()
// reaches it.
void CurlDriver::queueDispatch(const std::shared_ptr<UrlConnection>& connection) {
    if (!connection->queuedForDispatch_) {
        connection->queuedForDispatch_ = true;
        dispatch_.push_back(connection);
    }
}

int CurlDriver::socketCallback(CURL* easy, curl_socket_t socket, int what, void* self, void* socketData) {
    (void)easy;
    (void)socketData;
    static_cast<CurlDriver*>(self)->watch(socket, what);
    return 0;
}

int CurlDriver::timerCallback(CURLM* multi, long timeoutMs, void* self) {
    (void)multi;
    QTimer* timer = static_cast<CurlDriver*>(self)->timer_;
    // A negative timeout means curl wants no timer. Zero goes through the timer as well, so that
    // curl is not re-entered from its own callback.
    if (timeoutMs < 0) {
        timer->stop();
    } else {
        timer->start(static_cast<int>(timeoutMs));
    }
    return 0;
}

void CurlDriver::watch(curl_socket_t socket, int what) {
    if (epoll_ < 0) {
        return;
    }
    auto it = watches_.find(socket);
    if (what == CURL_POLL_REMOVE) {
        // Left in the set: a kept connection's next request asks for the same again.
        if (it != watches_.end()) {
            it->second.wanted = false;
        }
        return;
    }
    const unsigned events = epollEventsOf(what);
    // Only a socket curl asks for still needs no system call: one it had let go of may have been
    // closed behind the driver's back (the resolver's) and its number be another socket's now.
    if (it != watches_.end() && it->second.wanted && it->second.events == events) {
        return;
    }
    epoll_event change{};
    change.events = events;
    change.data.fd = socket;
    const bool known = it != watches_.end();
    // The driver's record can disagree with the set: closing a socket can remove it there, and a
    // reused number is then unknown to epoll. So a failed MOD is retried as ADD, and a failed ADD
    // as MOD.
    if (::epoll_ctl(epoll_, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket, &change) != 0 &&
        ::epoll_ctl(epoll_, known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, socket, &change) != 0) {
        // Not in the set: asked for again, it is tried again.
        watches_.erase(socket);
        return;
    }
    watches_[socket] = Watch{events, true};
}

void CurlDriver::setCloseSocketCallback(CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, &CurlDriver::closeSocketCallback);
    curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, this);
}

int CurlDriver::closeSocketCallback(void* self, curl_socket_t socket) {
    auto* driver = static_cast<CurlDriver*>(self);
    // The close takes the socket out of the epoll set; its number may come back for another.
    driver->watches_.erase(socket);
    return ::close(socket);
}

void CurlDriver::serveReadySockets() {
    std::array<epoll_event, kReadyBatch> ready{};
    // A zero timeout only collects what is ready, and a failure gives -1, which skips the loop.
    // With 20 sockets ready, 16 are served now; the set stays readable, so the notifier fires
    // again for the other 4.
    const int count = ::epoll_wait(epoll_, ready.data(), kReadyBatch, 0);
    for (int i = 0; i < count; ++i) {
        const curl_socket_t socket = ready[size_t(i)].data.fd;
        auto it = watches_.find(socket);
        if (it == watches_.end()) {
            continue;
        }
        if (!it->second.wanted) {
            // A kept connection stirring between requests: curl looks at it before it reuses it.
            (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, socket, nullptr);
            watches_.erase(it);
            continue;
        }
        // A socket that an earlier one's action let go of meanwhile is stray now; curl ignores it.
        socketAction(socket, curlEventsOf(ready[size_t(i)].events));
    }
}

void CurlDriver::socketAction(curl_socket_t socket, int events) {
    int running = 0;
    ++curlDepth_;
    curl_multi_socket_action(multi_, socket, events, &running);
    --curlDepth_;
    readInfo();
    drain();
}

// Needs each easy handle's private pointer to be its UrlConnection. The result is passed on by
// value, because finish() removes the handle and curl's message does not outlive that.
void CurlDriver::readInfo() {
    if (insideCurl()) {
        return;
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        void* privateData = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &privateData);
        finish(static_cast<UrlConnection*>(privateData), message->data.result);
    }
}

void CurlDriver::finish(UrlConnection* connection, CURLcode result) {
    auto it = running_.find(connection);
    if (it == running_.end()) {
        return;
    }
    std::shared_ptr<UrlConnection> keep = it->second;
    removeHandle(connection);
    UrlConnection::Event event(result == CURLE_OK ? UrlConnection::Event::Kind::Finished
                                                  : UrlConnection::Event::Kind::Failed);
    if (result != CURLE_OK) {
        FailedHosts::noteFailure(connection->serverKey_);
        event.error = connection->errorBuffer_[0] != '\0' ? QString::fromUtf8(connection->errorBuffer_)
                                                          : QString::fromUtf8(curl_easy_strerror(result));
    }
    connection->queueEvent(std::move(event));
}

// Ends a transfer that curl still counts as running, so no message will come from curl and the
// failure is queued here.
void CurlDriver::idleTimedOut(UrlConnection* connection) {
    auto it = running_.find(connection);
    if (it == running_.end()) {
        return;
    }
    std::shared_ptr<UrlConnection> keep = it->second;
    removeHandle(connection);
    FailedHosts::noteFailure(connection->serverKey_);
    UrlConnection::Event event(UrlConnection::Event::Kind::Failed);
    event.error = kTimedOutError;
    connection->queueEvent(std::move(event));
    drain();
}

// Works on a copy because removeHandle() erases from running_. FailedHosts is not told, unlike in
// finish() and idleTimedOut(): the cause lies in this thread and not in the server.
void CurlDriver::failRunning(const QString& error, const QString& line) {
    std::vector<std::shared_ptr<UrlConnection>> failed;
    for (const auto& [raw, connection] : running_) {
        failed.push_back(connection);
    }
    for (const auto& connection : failed) {
        removeHandle(connection.get());
        if (connection->isCancelled()) {
            // Its detach is on its way; nobody hears of it any more.
            continue;
        }
        LogSink::write(LogSink::kLevelWarn, line.arg(QString::fromUtf8(connection->host_)));
        UrlConnection::Event event(UrlConnection::Event::Kind::Failed);
        event.error = error;
        connection->queueEvent(std::move(event));
    }
    drain();
}

void CurlDriver::drain() {
    if (insideCurl()) {
        return;
    }
    while (!dispatch_.empty()) {
        // The entry is taken out and its flag cleared before the delegates run, so events queued
        // meanwhile can put the connection back in line, and a drain() nested in a delegate's own
        // event loop goes on with the rest.
        std::shared_ptr<UrlConnection> connection = std::move(dispatch_.front());
        dispatch_.pop_front();
        connection->queuedForDispatch_ = false;
        connection->dispatchEvents();
    }
}

} // namespace tavmesh::platform
