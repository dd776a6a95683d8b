#pragma once

#include "communication/CommunicationOptions.h"
#include "communication/MessageCallback.h"
#include "communication/ReceiverListener.h"
#include "communication/ReplySenderPool.h"
#include "communication/TavConnection.h"
#include "core/CommunicationMode.h"
#include "core/LoggableObject.h"
#include "core/TAVURL.h"

#include <QList>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace tavmesh {

class CommunicationManager;

// The receiving endpoint of an address: starts every transport plug-in of its mode, registers the
// address with naming so that senders find it, enters the communication manager's registry, asks its
// listener to accept each incoming message and delivers one-way messages and requests, sending the
// listener's replies back. Started when it is made; a receiver that cannot start is never handed out.
//
// Threads: start, stop and transport statuses may come from any thread. The receiver's lock guards
// its state only and is never held across a plug-in's start or terminate (server requests, logins),
// naming or the registry: a start or stop marks the receiver busy under it and does its work after
// releasing it. A second start waits until the busy one ends; a stop during a start is done when the
// start ends; a transport status during either is handled after it. Messages are delivered without a
// lock, on the transport's delivery thread (the socket transport: the thread that started the
// receiver). The listener is held without being owned and is called with no lock held.
class TavReceiver : public MessageCallback, public std::enable_shared_from_this<TavReceiver> {
public:
    // Stops the reply senders kept for the requesters' next replies (may wait for a server).
    void stopReplySenders();
    static constexpr int kRoleReceiver = 1;
    static constexpr int kRoleReplyReceiver = 2;
    // What the address record registered with naming says of its lease, in milliseconds.
    static constexpr int kRegistrationTimeout = 10000;

    // A started receiver, or nothing when it could not start. A null proxy address means none.
    static std::shared_ptr<TavReceiver> create(const std::shared_ptr<TAVURL>& address, const QString& proxyAddress,
                                               const std::shared_ptr<CommunicationMode>& mode,
                                               const std::shared_ptr<CommunicationOptions>& options,
                                               const std::weak_ptr<ReceiverListener>& listener);
    ~TavReceiver() override;

    // 0 when started (also when it was already); a stopped receiver opens a new connection record with
    // new plug-ins and registers again.
    int startReceiver();
    // The last non-zero status of the plug-ins' terminate; only a clean stop unregisters the address
    // and leaves the registry. During a start, the start is undone when it ends (answering 0 now).
    int stopReceiver();

    std::weak_ptr<ReceiverListener> getListner() const { return receiverCallback_; }
    std::weak_ptr<ReceiverListener> receiverCallback() const { return receiverCallback_; }
    std::shared_ptr<TAVURL> receiverID() const;
    QString proxyAddress() const { return proxyAddress_; }
    bool isStarted() const { return isStarted_.load(); }
    int commRole() const { return commRole_.load(); }
    std::shared_ptr<TavConnection> connection() const;

    // A transport status: the plug-in is dropped; with none left the receiver stops and tells its
    // listener. Dropped while the receiver is not started.
    bool newStatus(std::optional<int> status, const std::shared_ptr<PluginInterface>& plugin) override;
    using MessageCallback::newStatus;
    bool receivedMessage(const std::shared_ptr<MessageCallbackData>& data) override;

protected:
    TavReceiver(const QString& className, const std::shared_ptr<TAVURL>& address, const QString& proxyAddress,
                const std::shared_ptr<CommunicationMode>& mode, const std::shared_ptr<CommunicationOptions>& options,
                const std::weak_ptr<ReceiverListener>& listener);
    // The receiver when its start succeeds, else nothing.
    template <class T> static std::shared_ptr<T> started(std::shared_ptr<T> receiver) {
        return receiver->startReceiver() == 0 ? receiver : nullptr;
    }
    // A start that runs open() with the receiver busy and no lock held: 0 when started (also when
    // it was already), what open() answered otherwise, -5 when called from inside the receiver's own
    // start or stop.
    int startWith(const std::function<int()>& open);

    int openNewReceiverConnectionFor(const std::shared_ptr<TAVURL>& address, const QString& proxyAddress, int role,
                                     const std::shared_ptr<CommunicationMode>& mode,
                                     const std::shared_ptr<CommunicationOptions>& options,
                                     const std::shared_ptr<MessageCallback>& callback);
    // Every plug-in of the mode is tried; 0 when one started.
    virtual int startReceivertWithOptions(const std::shared_ptr<CommunicationOptions>& options,
                                          const std::shared_ptr<MessageCallback>& callback);
    // The reply: back on the request's own socket when it came on one, else through a reply sender
    // to the requester's address, which is kept for the requester's next reply.
    int sendResponse(const QByteArray& payload, const std::shared_ptr<NetworkMessage>& request, int reqTag);

    const std::shared_ptr<TavLogger>& log() const { return log_; }
    void setCommRole(int role) { commRole_.store(role); }

private:
    friend class CommunicationManager;
    struct Status {
        std::optional<int> status;
        std::shared_ptr<PluginInterface> plugin;
    };
    // Under lock_.
    bool busyLocked() const { return busyThread_ != std::thread::id(); }
    // *stopped (when given) is set when this call does the stop.
    int stopReceiver(bool* stopped);
    // Statuses that came while the receiver was busy, handled now.
    void handleDeferred(QList<Status> deferred);

    const std::shared_ptr<TavLogger> log_;
    const std::weak_ptr<ReceiverListener> receiverCallback_;
    const std::shared_ptr<CommunicationOptions> commOptions_;
    const std::shared_ptr<CommunicationMode> commMode_;
    const QString proxyAddress_;
    mutable std::mutex fieldsMutex_; // receiverID_ and conn_, a leaf
    std::shared_ptr<TAVURL> receiverID_;
    std::shared_ptr<TavConnection> conn_;
    std::atomic<bool> isStarted_{false};
    std::atomic<int> commRole_{kRoleReceiver};
    // Guards the fields below, a leaf. isStarted_ changes only in the start or stop that is busy.
    mutable std::mutex lock_;
    std::condition_variable idle_;
    std::thread::id busyThread_; // the thread of a start or stop under way
    bool stopWanted_ = false;
    QList<Status> deferred_;
    // Idle reply senders, kept for the next reply to the same requester.
    ReplySenderPool replySenders_;
};

// What it takes to make a receiver, as one record. Nothing in the middleware creates one.
struct ReceiverSpecification {
    int adaptationType = 0;
    std::shared_ptr<TAVURL> sourceID;
    std::shared_ptr<CommunicationOptions> options;
    std::shared_ptr<CommunicationMode> connectionPref;
    QString proxyAddress;
    std::weak_ptr<ReceiverListener> listener;
    std::shared_ptr<TavReceiver> receiver;
};

} // namespace tavmesh
