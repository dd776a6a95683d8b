#pragma once

#include "communication/DropCounter.h"
#include "communication/MessageCallback.h"
#include "communication/PollRhythm.h"
#include "communication/ProxyPollReader.h"
#include "core/ServletConnection.h"

#include <QString>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace tavmesh {

namespace platform {
class OperationQueue;
class Thread;
} // namespace platform

// The client of one proxy URL, shared by every proxy plug-in of the process that talks to it: the
// request channel of their proxy operations, and the one long poll ("GetServiceMessageMux") whose
// reply carries, frame by frame, the messages held for the receivers registered here. Each message
// goes to the receiver whose address text equals its destination id, on a thread of the delivery
// queue (at most 5 deliveries at once in the process; the messages of one piece of the reply go
// together, in order, in one delivery); a status goes to every receiver on the main
// thread, after which no registration is left.
//
// Threads: the poll runs on a thread of its own ("proxy poll"), which lives as long as the
// connection; its events, and every next poll, are served there. The other operations may be called
// from any thread. Locks: the registry lock (the class's), then the state lock (recursive: the
// registrations and the poll's state); the session id is fetched before the state lock is taken,
// never under it, and a connection is started or cancelled only after the state lock is released
// (its callbacks take the connection's lock, then the state lock).
class ProxyConnection : public ServletConnection, public std::enable_shared_from_this<ProxyConnection> {
    struct Private {};

public:
    // At the communication manager's end: waits a while for the deliveries under way, so that none
    // is still running when the process goes on to end.
    static void waitForDeliveries();
    static constexpr std::chrono::seconds kDeliveryDrain{5};

    static constexpr const char* kOperation = "GetServiceMessageMux";
    static constexpr const char* kSessionIdKey = "sessionID";
    static constexpr const char* kReceiverKeyKey = "proxyRecvKey";
    // The codes of the exception frame that ends a poll reply (its second parameter).
    static constexpr int kCodePollAgain = -1;
    static constexpr int kCodeSessionLost = -2;
    static constexpr int kMaxConcurrentDeliveries = 5;
    // A piece of a reply with more messages than this goes to the delivery threads in several
    // parts, each receiver's messages in one part and in order.
    static constexpr qsizetype kDeliveriesPerPart = 16;
    static constexpr std::chrono::milliseconds kPollIdleTimeout{60000};

    // The connection of the URL, made on first use; null for a null URL.
    static std::shared_ptr<ProxyConnection> instance(const QString& proxyURL);
    // Terminates every registered connection.
    static void terminateInstance();
    // A connection of its own, outside the registry; null for a null URL.
    static std::shared_ptr<ProxyConnection> create(const QString& proxyURL);

    ProxyConnection(const QString& proxyURL, Private);
    ~ProxyConnection() override;

    QString proxyURL() const { return servletURL(); }
    // The session id kept, else one asked of the authentication manager and kept; null when the
    // login fails.
    QString getSessionID();
    // Starts a receiver at the proxy again under another session, on the poll thread: its new
    // receiver key, or a null text when the proxy refused it.
    using Restart = std::function<QString(ProxyConnection& connection, const QString& sessionId)>;
    // Registers the callback under the receiver's address text with the receiver key and starts the
    // poll when none is outstanding. False for a missing argument, another key than the one held, or
    // a poll that cannot start. With restart, a poll whose session the proxy no longer takes signs
    // in again and starts the receivers again under the new session, telling them nothing.
    bool addReceiverCallbackTo(const QString& receiver, const std::shared_ptr<MessageCallback>& callback,
                               const QString& connKey, Restart restart = {});
    // The proxy refused the kept session id and the authentication manager gave the renewed one:
    // kept instead, unless another id was kept meanwhile.
    void keepRenewedSessionID(const QString& refused, const QString& renewed);
    // Removes the registration; a poll under way goes on. The key goes with the last registration.
    void removeReceiver(const QString& receiver);
    // Leaves the registry, ends the poll and drops every registration, telling nobody.
    void stopPullConnection();
    // stopPullConnection, then every ordinary request still outstanding is cancelled.
    void terminate();
    QString proxyRecvKey() const;

    // The longest a poll may go without data before it fails, process-wide (tests shorten it); once
    // the proxy's polls were answered, a poll fails sooner (PollRhythm).
    static std::chrono::milliseconds pollIdleTimeout();
    static void setPollIdleTimeout(std::chrono::milliseconds timeout);

    // For tests.
    bool isPolling() const;
    int receiverCount() const;
    // Polled messages dropped because no receiver here has their destination, and frames of poll
    // replies skipped because they did not read as messages; each kind is also logged, at most a
    // line an interval.
    quint64 droppedForUnregistered() const;
    quint64 unreadableFrames() const;

    void connectionDidReceiveResponse(platform::UrlConnection& connection, int statusCode, bool isHttp) override;
    void connectionDidReceiveData(platform::UrlConnection& connection, const QByteArray& data) override;
    void connectionDidFinishLoading(platform::UrlConnection& connection) override;
    void connectionDidFailWithError(platform::UrlConnection& connection, const QString& error) override;

private:
    // The session id from the authentication manager; may log in, blocking the caller.
    QString askSessionID() const;
    // Posts the start of a poll to the poll thread; false when the thread takes nothing.
    bool postPollLocked();
    void runPoll(quint64 generation);
    // On the poll thread, with no lock held: a new login for the refused session of the last poll,
    // then every receiver started again under it; the new session, or a null text when any step
    // failed.
    QString renewReceivers(quint64 generation);
    // The poll connection, made and kept but not started; nothing when the request cannot be sent.
    std::shared_ptr<NSURLConnectionTag> connectToProxyLocked(const QString& sessionId);
    // Hands the messages of one piece of the poll reply to their receivers in one operation of the
    // delivery queue, in their order: one thread hand-off for them all.
    void callbackDispatcher(const QList<std::shared_ptr<NetworkMessageXml>>& messages);
    // Reports the status; with a status other than 0 the poll ends and the registrations go. The
    // poll connection to cancel, once the lock is released, is handed back.
    std::shared_ptr<NSURLConnectionTag> callbackDispatcherConnectionStatusLocked();
    std::shared_ptr<NSURLConnectionTag> endPollLocked();
    bool isPollConnection(const platform::UrlConnection& connection) const;
    QString maskedKey() const;

    static platform::OperationQueue& deliveryQueue();

    mutable std::mutex sessionMutex_;
    QString sessionID_;
    mutable std::recursive_mutex stateMutex_;
    QString proxyRecvKey_;
    // The key the outstanding poll was started with.
    QString pollKey_;
    QString getMsgID_;
    std::map<QString, std::weak_ptr<MessageCallback>> receiverCallbacks_;
    std::map<QString, Restart> receiverRestarts_;
    // The session the outstanding poll was started with, and whether the proxy refused it.
    QString pollSessionId_;
    bool renewSession_ = false;
    std::shared_ptr<NSURLConnectionTag> getMsgConnection_;
    bool doPolling_ = false;
    bool isPolling_ = false;
    int connectionStatus_ = 0;
    // Raised by every stop and every poll given up, so that a poll start posted before does nothing.
    quint64 generation_ = 0;
    // How long the proxy holds a poll, and so how long the next may be silent.
    PollRhythm rhythm_;
    // Poll thread only.
    ProxyPollReader reader_;
    DropCounter unregisteredDrops_;
    DropCounter unreadableFrames_;
    std::unique_ptr<platform::Thread> pollThread_;
};

} // namespace tavmesh
