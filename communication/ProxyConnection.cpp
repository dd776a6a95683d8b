/*
 * Runs the long poll that fetches messages from one proxy and hands them to receivers registered
 * by address. addReceiverCallbackTo() posts runPoll() to the connection's own thread, where a
 * session id is obtained and the request started. Arriving bytes pass through the frame reader to
 * callbackDispatcher(); the end of a poll either posts the next one or tells the receivers a
 * status and drops them. stateMutex_ guards the receivers and the poll's flags, and generation_
 * tells a queued or blocked runPoll() that its poll was ended meanwhile. Connections are shared
 * through a registry keyed by URL.
 */
#include "communication/ProxyConnection.h"

#include "communication/CommStatus.h"
#include "core/SessionRefusal.h"
#include "core/Tavmesh.h"
#include "platform/net/UrlRequest.h"
#include "platform/runloop/OperationQueue.h"
#include "platform/runloop/RunLoop.h"
#include "platform/runloop/Thread.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace tavmesh {

namespace {

constexpr const char* kFunctionConnect = "-[ProxyConnection(private) connectToProxy]";
constexpr const char* kFunctionDispatch = "-[ProxyConnection(private) callbackDispatcher:]";
constexpr const char* kFunctionStatus = "-[ProxyConnection(private) callbackDispatcherConnectionStatus]";
constexpr const char* kFunctionData = "-[ProxyConnection connection:didReceiveData:]";
constexpr const char* kFunctionFinish = "-[ProxyConnection connectionDidFinishLoading:]";
constexpr const char* kFunctionFail = "-[ProxyConnection connection:didFailWithError:]";
constexpr const char* kFunctionRenew = "-[ProxyConnection(private) renewReceivers]";
constexpr const char* kCallbackGone = "A receiver callback is no more available";
// Receiver keys stand for a session: they are not written to the log.
constexpr const char* kMaskedKey = "(key hidden)";
constexpr const char* kDroppedUnregistered = "Dropped %1 polled message(s) for an address not registered here, the latest for %2";
// A destination id is the peer's text: only so much of it goes into a line.
constexpr qsizetype kMaxLoggedAddress = 256;
constexpr const char* kSkippedUnreadable = "Skipped %1 unreadable frame(s) of a poll reply";

std::atomic<long long> pollIdleTimeoutMs{ProxyConnection::kPollIdleTimeout.count()};

std::recursive_mutex& registryMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

std::map<QString, std::shared_ptr<ProxyConnection>>& registry() {
    static std::map<QString, std::shared_ptr<ProxyConnection>> connections;
    return connections;
}

void cancel(const std::shared_ptr<NSURLConnectionTag>& connection) {
    if (connection) {
        connection->cancel();
    }
}

} // namespace

platform::OperationQueue& ProxyConnection::deliveryQueue() {
    // Kept for the life of the process, shared by every proxy connection.
    static platform::OperationQueue* queue =
        new platform::OperationQueue(kMaxConcurrentDeliveries, QStringLiteral("proxy deliveries"));
    return *queue;
}

void ProxyConnection::waitForDeliveries() {
    deliveryQueue().waitForDone(kDeliveryDrain);
}

std::shared_ptr<ProxyConnection> ProxyConnection::instance(const QString& proxyURL) {
    if (proxyURL.isNull()) {
        return nullptr;
    }
    std::lock_guard lock(registryMutex());
    deliveryQueue();
    // A new URL gets an empty slot, and assigning through the reference registers the connection.
    // Callers with the same URL share that object until stopPullConnection() erases it.
    std::shared_ptr<ProxyConnection>& connection = registry()[proxyURL];
    if (!connection) {
        connection = create(proxyURL);
    }
    return connection;
}

void ProxyConnection::terminateInstance() {
    // terminate() erases its connection from the registry, which would upset an iteration over the
    // map itself. The copies also keep each connection alive until its teardown returns.
    std::vector<std::shared_ptr<ProxyConnection>> snapshot;
    {
        std::lock_guard lock(registryMutex());
        for (const auto& [url, connection] : registry()) {
            snapshot.push_back(connection);
        }
    }
    for (const auto& connection : snapshot) {
        connection->terminate();
    }
}

std::shared_ptr<ProxyConnection> ProxyConnection::create(const QString& proxyURL) {
    if (proxyURL.isNull()) {
        return nullptr;
    }
    return std::make_shared<ProxyConnection>(proxyURL, Private{});
}

ProxyConnection::ProxyConnection(const QString& proxyURL, Private)
    : ServletConnection(proxyURL, QStringLiteral("ProxyConnection")),
      pollThread_(std::make_unique<platform::Thread>(QStringLiteral("proxy poll"))) {
    pollThread_->start();
}

ProxyConnection::~ProxyConnection() {
    // The poll connection was created with a bare pointer to this object, so it is cancelled
    // before the members go.
    std::shared_ptr<NSURLConnectionTag> poll;
    {
        std::lock_guard lock(stateMutex_);
        poll = std::move(getMsgConnection_);
    }
    cancel(poll);
}

std::chrono::milliseconds ProxyConnection::pollIdleTimeout() {
    return std::chrono::milliseconds(pollIdleTimeoutMs.load());
}

void ProxyConnection::setPollIdleTimeout(std::chrono::milliseconds timeout) {
    pollIdleTimeoutMs.store(timeout.count());
}

QString ProxyConnection::askSessionID() const {
    const std::shared_ptr<AuthenticationManagerBase> manager = Tavmesh::instance()->authenticationManager();
    return manager ? manager->getSessionIDForService(proxyURL()) : QString();
}

QString ProxyConnection::getSessionID() {
    {
        // The cache is read and filled under the lock, but the manager is asked without it, as a
        // login may run there. Two callers may therefore both ask. An empty answer is returned
        // without being cached, so the next call asks again.
        std::lock_guard lock(sessionMutex_);
        if (!sessionID_.isEmpty()) {
            return sessionID_;
        }
    }
    const QString sessionId = askSessionID();
    std::lock_guard lock(sessionMutex_);
    if (!sessionId.isEmpty()) {
        sessionID_ = sessionId;
    }
    return sessionId;
}

QString ProxyConnection::proxyRecvKey() const {
    std::lock_guard lock(stateMutex_);
    return proxyRecvKey_;
}

bool ProxyConnection::isPolling() const {
    std::lock_guard lock(stateMutex_);
    return isPolling_;
}

quint64 ProxyConnection::droppedForUnregistered() const {
    return unregisteredDrops_.total();
}

quint64 ProxyConnection::unreadableFrames() const {
    return unreadableFrames_.total();
}

int ProxyConnection::receiverCount() const {
    std::lock_guard lock(stateMutex_);
    return int(receiverCallbacks_.size());
}

QString ProxyConnection::maskedKey() const {
    return QString::fromLatin1(kMaskedKey);
}

// All receivers registered at one time share one key: the first sets it, and another key is
// refused until the last receiver is gone. A running poll with that key serves the added receiver
// too, so a poll is posted only when none is running.
bool ProxyConnection::addReceiverCallbackTo(const QString& receiver, const std::shared_ptr<MessageCallback>& callback,
                                            const QString& connKey, Restart restart) {
    if (receiver.isEmpty() || !callback || connKey.isEmpty()) {
        return false;
    }
    // Before the state lock: a login holds the session-id lock while its wait serves loops whose
    // callbacks take the state lock.
    const QString sessionId = askSessionID();
    std::shared_ptr<NSURLConnectionTag> superseded;
    bool answer = true;
    {
        std::lock_guard lock(stateMutex_);
        if (proxyRecvKey_.isEmpty()) {
            proxyRecvKey_ = connKey;
        } else if (proxyRecvKey_ != connKey) {
            return false;
        }
        receiverCallbacks_[receiver] = callback;
        receiverRestarts_[receiver] = std::move(restart);
        if (isPolling_ && pollKey_ != proxyRecvKey_) {
            // A poll left over from the key before carries nobody: one with the new key replaces it.
            superseded = endPollLocked();
        }
        if (!isPolling_) {
            answer = !sessionId.isEmpty() && postPollLocked();
        }
    }
    cancel(superseded);
    return answer;
}

void ProxyConnection::keepRenewedSessionID(const QString& refused, const QString& renewed) {
    std::lock_guard lock(sessionMutex_);
    // Replaced only while the cache holds the refused id or nothing: if it moved from S1 to S2
    // while S1 was being renewed, S2 stays.
    if (sessionID_ == refused || sessionID_.isEmpty()) {
        sessionID_ = renewed;
    }
}

void ProxyConnection::removeReceiver(const QString& receiver) {
    std::lock_guard lock(stateMutex_);
    receiverCallbacks_.erase(receiver);
    receiverRestarts_.erase(receiver);
    // The poll in progress is left running. If it ends with "poll again" and there is still no
    // receiver, connectionDidFinishLoading() posts no other. If a receiver joins under a new key
    // before that, addReceiverCallbackTo() sees that pollKey_ differs and replaces the poll.
    if (receiverCallbacks_.empty()) {
        proxyRecvKey_.clear();
    }
}

void ProxyConnection::stopPullConnection() {
    {
        std::lock_guard lock(registryMutex());
        const auto it = registry().find(proxyURL());
        // The object is compared as well as the URL: a connection made directly by create() is not
        // registered and must not evict the one that is.
        if (it != registry().end() && it->second.get() == this) {
            registry().erase(it);
        }
    }
    std::shared_ptr<NSURLConnectionTag> poll;
    {
        std::lock_guard lock(stateMutex_);
        poll = endPollLocked();
        receiverCallbacks_.clear();
        receiverRestarts_.clear();
        proxyRecvKey_.clear();
    }
    cancel(poll);
}

void ProxyConnection::terminate() {
    stopPullConnection();
    stopPushConnections();
}

// Call with stateMutex_ held. Raising generation_ disowns a runPoll() that is queued or waiting in
// a login: posted with 4, it finds 5 and returns. The connection is handed back so that the caller
// cancels it after releasing the lock, because its callbacks take the connection's own lock first
// and the state lock second.
std::shared_ptr<NSURLConnectionTag> ProxyConnection::endPollLocked() {
    doPolling_ = false;
    renewSession_ = false;
    isPolling_ = false;
    ++generation_;
    rhythm_.forget();
    std::shared_ptr<NSURLConnectionTag> poll = std::move(getMsgConnection_);
    getMsgConnection_.reset();
    return poll;
}

bool ProxyConnection::postPollLocked() {
    // Set before the task runs, so that a receiver added in between joins this poll instead of
    // posting a second one. The task carries a weak pointer and the generation: it neither keeps
    // the connection alive nor acts for a poll that was ended.
    isPolling_ = true;
    pollKey_ = proxyRecvKey_;
    const std::weak_ptr<ProxyConnection> self = weak_from_this();
    const quint64 generation = generation_;
    if (!pollThread_->runLoop()->post([self, generation] {
            if (auto connection = self.lock()) {
                connection->runPoll(generation);
            }
        })) {
        isPolling_ = false;
        return false;
    }
    return true;
}

// On the poll thread: the session id first (a login may run here), then the connection.
void ProxyConnection::runPoll(quint64 generation) {
    // The state lock is released while the session id is fetched, and the generation is compared
    // again each time the lock is retaken, because a stop or a new key can end this poll in
    // between.
    bool renew = false;
    {
        std::lock_guard lock(stateMutex_);
        if (generation != generation_) {
            return;
        }
        // Read and cleared in one step, so one refusal leads to one renewal; the polls after it
        // ask the manager as usual.
        renew = std::exchange(renewSession_, false);
    }
    const QString sessionId = renew ? renewReceivers(generation) : askSessionID();
    std::shared_ptr<NSURLConnectionTag> poll;
    {
        std::lock_guard lock(stateMutex_);
        if (generation != generation_) {
            return;
        }
        if (renew && sessionId.isNull()) {
            // The receivers hear that the session is lost, and start again as after any failure.
            isPolling_ = false;
            connectionStatus_ = CommStatus::kPollSessionLost;
            poll = callbackDispatcherConnectionStatusLocked();
        }
    }
    // The condition is tested again outside the lock because the cancel has to wait for its
    // release. A null id is how renewReceivers() reports failure.
    if (renew && sessionId.isNull()) {
        cancel(poll);
        return;
    }
    {
        std::lock_guard lock(stateMutex_);
        if (generation != generation_) {
            return;
        }
        // The last receiver may have been removed during the login; a poll now would fetch
        // messages that nobody takes.
        if (receiverCallbacks_.empty()) {
            isPolling_ = false;
            return;
        }
        poll = sessionId.isEmpty() ? nullptr : connectToProxyLocked(sessionId);
    }
    // Started with the state lock released: the connection's callbacks take its own lock and then
    // this one. It is the poll connection already, so none of them is taken for a servlet reply's.
    if (poll && poll->start()) {
        return;
    }
    std::shared_ptr<NSURLConnectionTag> failed;
    {
        std::lock_guard lock(stateMutex_);
        // Stopped or replaced meanwhile: the poll is not this one's any more.
        if (generation != generation_ || getMsgConnection_ != poll) {
            return;
        }
        // Reached when start() failed and also when the session id was empty: poll is then null
        // and equals the unset getMsgConnection_, so the receivers hear kStreamEnded in both
        // cases.
        isPolling_ = false;
        connectionStatus_ = CommStatus::kStreamEnded;
        failed = callbackDispatcherConnectionStatusLocked();
    }
    cancel(failed);
}

// Renews the session the last poll used, then starts each receiver again under the new id. The
// state lock is held only to copy the inputs and to store the key, not during the renewal or the
// restart functions. A null answer means failure: a receiver without a restart function, no
// renewed id, an empty key, or keys that differ, as when one restart answers K1 and the next K2.
QString ProxyConnection::renewReceivers(quint64 generation) {
    QString refused;
    std::map<QString, Restart> restarts;
    {
        std::lock_guard lock(stateMutex_);
        refused = pollSessionId_;
        restarts = receiverRestarts_;
    }
    const bool restartable = std::all_of(restarts.cbegin(), restarts.cend(), [](const auto& entry) {
        return bool(entry.second);
    });
    const QString renewed = restartable ? SessionRefusal::renew(proxyURL(), refused) : QString();
    if (renewed.isNull()) {
        return {};
    }
    keepRenewedSessionID(refused, renewed);
    QString key;
    for (const auto& [receiver, restart] : restarts) {
        const QString started = restart(*this, renewed);
        // One session, one key for all its receivers.
        if (started.isEmpty() || (!key.isEmpty() && started != key)) {
            return {};
        }
        key = started;
    }
    std::lock_guard lock(stateMutex_);
    // If the poll was ended during the restarts, the key now in place belongs to a later state and
    // is left alone. With no receivers to restart, key is empty and nothing is stored either.
    if (generation == generation_ && !key.isEmpty()) {
        // The poll that follows goes under the new key: a receiver added under it is not taken for
        // one of another key that ends the poll.
        proxyRecvKey_ = key;
        pollKey_ = key;
    }
    log()->infoMessage(QStringLiteral("Receivers of connection %1 started again under a new session").arg(maskedKey()),
                       kFunctionRenew);
    return renewed;
}

std::shared_ptr<NSURLConnectionTag> ProxyConnection::connectToProxyLocked(const QString& sessionId) {
    log()->debugMessage(QStringLiteral("Started a GET MESSAGE for connection %1").arg(maskedKey()), kFunctionConnect);
    doPolling_ = false;
    // Counts as ended until connectionDidReceiveResponse() sets kSuccess, so a poll that breaks
    // off before any response is reported as a failure.
    connectionStatus_ = CommStatus::kStreamEnded;
    if (getMsgID_.isEmpty()) {
        getMsgID_ = getNewMsgID();
    }
    NetworkMessageXml request(getMsgID_, QString::fromLatin1(kOperation), QString::fromLatin1(kMsgTypeRequest),
                              QStringLiteral(""), QStringLiteral(""));
    request.addPayload(sessionId, QString::fromLatin1(kSessionIdKey));
    request.addPayload(proxyRecvKey_, QString::fromLatin1(kReceiverKeyKey));
    // Kept for renewReceivers(), which has to name the refused id; the manager may hold another
    // one by then.
    pollSessionId_ = sessionId;
    platform::UrlRequest http;
    http.url = proxyURL();
    http.method = platform::UrlRequest::Method::Post;
    http.body = request.encode();
    http.headers = {{"Content-Length", QByteArray::number(http.body.size())}, {"Connection", "Keep-alive"}};
    // Starts as the full idle timeout and can become shorter once two polls were answered with
    // "poll again".
    http.idleTimeout = rhythm_.silenceDeadline(pollIdleTimeout());
    rhythm_.pollStarted(PollRhythm::Clock::now());
    reader_.reset();
    log()->debugMessage(QStringLiteral("getMessage ID is %1").arg(getMsgID_), kFunctionConnect);
    getMsgConnection_ = NSURLConnectionTag::create(http, getMsgID_, this, false);
    return getMsgConnection_;
}

// Tells the poll from servlet requests, whose events reach the same callbacks and are passed on to
// ServletConnection. It is false for a poll that endPollLocked() has ended, since its handle is
// gone.
bool ProxyConnection::isPollConnection(const platform::UrlConnection& connection) const {
    std::lock_guard lock(stateMutex_);
    return getMsgConnection_ && &connection == getMsgConnection_.get();
}

void ProxyConnection::connectionDidReceiveResponse(platform::UrlConnection& connection, int statusCode,
                                                   bool isHttp) {
    if (!isPollConnection(connection)) {
        ServletConnection::connectionDidReceiveResponse(connection, statusCode, isHttp);
        return;
    }
    // The status code is not looked at: the body is read as frames in every case.
    std::lock_guard lock(stateMutex_);
    reader_.reset();
    connectionStatus_ = CommStatus::kSuccess;
}

void ProxyConnection::connectionDidReceiveData(platform::UrlConnection& connection, const QByteArray& data) {
    log()->traceMessage(QStringLiteral("I received a message with size : %1").arg(data.size()), kFunctionData);
    if (!isPollConnection(connection)) {
        ServletConnection::connectionDidReceiveData(connection, data);
        return;
    }
    const ProxyPollReader::Outcome outcome = reader_.feed(data);
    for (int i = 0; i < outcome.unreadable; ++i) {
        if (const std::optional<quint64> since = unreadableFrames_.count()) {
            log()->warnMessage(QString::fromLatin1(kSkippedUnreadable).arg(*since), kFunctionData);
        }
    }
    // Messages go out before the outcome is acted on. One piece of data can hold messages and a
    // closing frame, and a frame that is too long empties receiverCallbacks_, after which these
    // messages would count as unregistered.
    callbackDispatcher(outcome.messages);
    std::shared_ptr<NSURLConnectionTag> ended;
    {
        std::lock_guard lock(stateMutex_);
        // The dispatch ran without the state lock, so the poll may have been stopped or replaced,
        // and its outcome must not mark the next one. The check locks stateMutex_ a second time on
        // this thread, which requires a mutex its holder can enter again.
        if (!isPollConnection(connection)) {
            return;
        }
        // Only a frame that is too long ends the poll at once. The other cases leave flags or a
        // status for connectionDidFinishLoading() to act on when the stream ends. A lost session
        // is renewed only if the reason is SessionRefusal::kReason; with another reason the
        // receivers are told.
        if (outcome.tooLong) {
            connectionStatus_ = CommStatus::kPollFrameTooLong;
            ended = callbackDispatcherConnectionStatusLocked();
        } else if (outcome.exceptionCode == kCodePollAgain) {
            doPolling_ = true;
            rhythm_.pollAnswered(PollRhythm::Clock::now());
        } else if (outcome.exceptionCode == kCodeSessionLost && outcome.exceptionReason == SessionRefusal::kReason) {
            // The proxy no longer takes the session: the next poll signs in again first. A proxy
            // that lost it may have restarted, with polls of another length.
            renewSession_ = true;
            doPolling_ = true;
            rhythm_.forget();
        } else if (outcome.exceptionCode == kCodeSessionLost) {
            connectionStatus_ = CommStatus::kPollSessionLost;
        } else if (outcome.exceptionCode) {
            connectionStatus_ = CommStatus::kPollException;
        }
    }
    cancel(ended);
}

void ProxyConnection::connectionDidFinishLoading(platform::UrlConnection& connection) {
    if (!isPollConnection(connection)) {
        ServletConnection::connectionDidFinishLoading(connection);
        return;
    }
    std::lock_guard lock(stateMutex_);
    isPolling_ = false;
    if (doPolling_ && receiverCallbacks_.empty()) {
        log()->debugMessage(QStringLiteral("No more receivers stop proxy polling for connection %1").arg(maskedKey()),
                            kFunctionFinish);
        doPolling_ = false;
        getMsgConnection_.reset();
        return;
    }
    // When the next poll can't be posted, control falls through and the receivers are told, so
    // they don't stay registered with no poll serving them.
    if (doPolling_) {
        log()->debugMessage(QStringLiteral("Starting another proxy polling for connection %1").arg(maskedKey()),
                            kFunctionFinish);
        // Not from inside this callback: a stop from another thread would wait out a login.
        getMsgConnection_.reset();
        if (postPollLocked()) {
            return;
        }
    }
    // A stream that ended in good order but without a next poll is still a loss to the receivers.
    // Left at kSuccess, the dispatch below would keep them registered with nothing polling;
    // kPollSessionLost and kPollException pass unchanged.
    if (connectionStatus_ == CommStatus::kSuccess) {
        connectionStatus_ = CommStatus::kStreamEnded;
    }
    callbackDispatcherConnectionStatusLocked();
}

void ProxyConnection::connectionDidFailWithError(platform::UrlConnection& connection, const QString& error) {
    const auto* tagged = dynamic_cast<const NSURLConnectionTag*>(&connection);
    log()->debugMessage(QStringLiteral("Message %1 for connection %2 failed with error %3")
                            .arg(tagged ? tagged->tag() : QString(), maskedKey(), error),
                        kFunctionFail);
    if (!isPollConnection(connection)) {
        ServletConnection::connectionDidFailWithError(connection, error);
        return;
    }
    std::shared_ptr<NSURLConnectionTag> failed;
    {
        std::lock_guard lock(stateMutex_);
        // Overrides what earlier frames left behind: even after "poll again" was read, a failed
        // connection is not polled again here, and the receivers have to register anew.
        connectionStatus_ = CommStatus::kStreamEnded;
        failed = callbackDispatcherConnectionStatusLocked();
    }
    cancel(failed);
}

void ProxyConnection::callbackDispatcher(const QList<std::shared_ptr<NetworkMessageXml>>& messages) {
    using Delivery = std::pair<std::weak_ptr<MessageCallback>, std::shared_ptr<MessageCallbackData>>;
    // A batch smaller than kDeliveriesPerPart divides to 0 and is raised to one part; a large one
    // stops at kMaxConcurrentDeliveries, the number of operations the queue was created for.
    const qsizetype partCount =
        std::clamp<qsizetype>(messages.size() / kDeliveriesPerPart, 1, kMaxConcurrentDeliveries);
    // A destination's hash modulo the number of parts picks its part: with four parts, a hash of
    // 10 puts every message for that address into part 2.
    std::vector<std::vector<Delivery>> parts(static_cast<size_t>(partCount));
    std::vector<QString> unregistered;
    {
        std::lock_guard lock(stateMutex_);
        for (const auto& message : messages) {
            const QString destination = message->destinationId();
            const auto it = receiverCallbacks_.find(destination);
            if (it == receiverCallbacks_.end()) {
                unregistered.push_back(destination);
            } else {
                // By destination: a receiver's messages stay in one part, in order.
                parts[size_t(qHash(destination) % size_t(partCount))].emplace_back(
                    it->second, std::make_shared<MessageCallbackData>(message));
            }
        }
    }
    for (const QString& destination : unregistered) {
        // Taken by the proxy as delivered: the loss is at least counted and told.
        if (const std::optional<quint64> since = unregisteredDrops_.count()) {
            // The number is filled in first and the peer's text last, so a "%1" inside the address
            // is not taken for a placeholder.
            log()->warnMessage(QString::fromLatin1(kDroppedUnregistered).arg(*since).arg(destination.left(kMaxLoggedAddress)),
                               kFunctionDispatch);
        }
    }
    for (std::vector<Delivery>& deliveries : parts) {
        // Receivers already gone are dropped here, which can spare a whole operation. The
        // operation still locks each weak pointer again, because a receiver may go while it is
        // queued.
        std::erase_if(deliveries, [this](const Delivery& delivery) {
            if (delivery.first.expired()) {
                log()->errorMessage(QString::fromLatin1(kCallbackGone), kFunctionDispatch);
                return true;
            }
            return false;
        });
        if (deliveries.empty()) {
            continue;
        }
        // Captures the log rather than this object, so queued deliveries can run after the
        // connection is destroyed.
        deliveryQueue().addOperation([deliveries = std::move(deliveries), log = log()] {
            for (const auto& [callback, data] : deliveries) {
                if (auto receiver = callback.lock()) {
                    receiver->receivedMessage(data);
                } else {
                    log->errorMessage(QString::fromLatin1(kCallbackGone), kFunctionDispatch);
                }
            }
        });
    }
}

// Call with stateMutex_ held, and cancel the returned connection after releasing it. Each receiver
// still alive gets the status on the main thread; the task owns the callback and a copy of the
// status, so later changes here don't alter what it reports.
std::shared_ptr<NSURLConnectionTag> ProxyConnection::callbackDispatcherConnectionStatusLocked() {
    const int status = connectionStatus_;
    for (const auto& [address, weak] : receiverCallbacks_) {
        const std::shared_ptr<MessageCallback> callback = weak.lock();
        if (!callback || !platform::performOnMainThread([callback, status] { callback->newStatus(status); })) {
            log()->errorMessage(QString::fromLatin1(kCallbackGone), kFunctionStatus);
        }
    }
    if (status == CommStatus::kSuccess) {
        return nullptr;
    }
    // Any status but kSuccess is final for this set of receivers: poll, callbacks, restart
    // functions and key go together. An empty key lets the next addReceiverCallbackTo() begin with
    // a different one.
    std::shared_ptr<NSURLConnectionTag> poll = endPollLocked();
    receiverCallbacks_.clear();
    receiverRestarts_.clear();
    proxyRecvKey_.clear();
    return poll;
}

} // namespace tavmesh
