#pragma once

#include "communication/CommunicationOptions.h"
#include "communication/MessageCallback.h"
#include "communication/PendingRequestTable.h"
#include "communication/SenderListener.h"
#include "communication/TavConnection.h"
#include "core/CommunicationMode.h"
#include "core/NetworkMessage.h"
#include "core/TAVURL.h"
#include "discovery/NamingInterface.h"

#include <QByteArray>
#include <QList>
#include <atomic>
#include <memory>
#include <mutex>

namespace tavmesh {

class CommunicationManager;
class TavSenderReceiver;

// The sending endpoint: opened from its own address to one or several destinations, it resolves them
// through naming, starts the first transport plug-in of its mode that accepts them, and sends
// payloads as one-way messages, as asynchronous requests whose replies go to its listener, or as
// synchronous requests that block the caller (serving its run loop) until the reply or 30 s.
// Requests that cannot come back on their own socket get their replies through a reply receiver on
// the sender's own address, made by the first such request.
//
// Threads: the operations run on the caller's thread; the message counter is atomic, the connection
// record and the reply receiver are guarded by a leaf mutex. Replies arrive on the thread that
// delivers them to the reply receiver, or on the sending thread for a reply on the request's socket.
// The listener is held without being owned.
class TavSender : public MessageCallback, public std::enable_shared_from_this<TavSender> {
public:
    // The resolution time-out given to naming, in seconds.
    static constexpr int kResolveTimeout = 10;

    // A sender with one started plug-in, or nothing.
    static std::shared_ptr<TavSender> create(const std::shared_ptr<TAVURL>& source,
                                             const QList<std::shared_ptr<TAVURL>>& destinations,
                                             const std::shared_ptr<CommunicationMode>& mode,
                                             const std::shared_ptr<CommunicationOptions>& options,
                                             const std::weak_ptr<SenderListener>& listener);
    static std::shared_ptr<TavSender> create(const std::shared_ptr<TAVURL>& source,
                                             const std::shared_ptr<TAVURL>& destination,
                                             const std::shared_ptr<CommunicationMode>& mode,
                                             const std::shared_ptr<CommunicationOptions>& options,
                                             const std::weak_ptr<SenderListener>& listener);
    ~TavSender() override;

    // The message number (above 0), or -5. An absent payload is sent as empty bytes.
    int sendData(const QByteArray& payload);
    // An asynchronous request: the message number, or -5; the reply goes to the listener.
    int sendRequestData(const QByteArray& payload);
    // A synchronous request: the reply's payload, or a null array when the send failed, no reply came
    // in time, or the reply is no response.
    QByteArray sendRequestResponseData(const QByteArray& payload);
    virtual int addDestinations(const QList<std::shared_ptr<TAVURL>>& destinations,
                                const std::shared_ptr<CommunicationOptions>& options);
    int addDestination(const std::shared_ptr<TAVURL>& destination, const std::shared_ptr<CommunicationOptions>& options);
    // The lowest of the stop statuses. A stopped sender is not started again.
    virtual int stopSender();
    std::shared_ptr<TAVURL> senderID() const;
    std::shared_ptr<TavConnection> connection() const;

    bool newStatus(std::optional<int> status, const std::shared_ptr<PluginInterface>& plugin) override;
    using MessageCallback::newStatus;
    // Replies, from the reply receiver or from a synchronous request's own socket.
    bool receivedMessage(const std::shared_ptr<MessageCallbackData>& data) override;

protected:
    // Fills the logger, the managers and nothing else: it opens nothing.
    explicit TavSender(const QString& className);

    int openNewSenderConnectionFrom(const std::shared_ptr<TAVURL>& source,
                                    const QList<std::shared_ptr<TAVURL>>& destinations, int role, int flow,
                                    const std::shared_ptr<CommunicationMode>& mode,
                                    const std::shared_ptr<CommunicationOptions>& options);
    // At most one plug-in starts: the first of the mode that takes the destinations.
    virtual int startSendertToDestinations(const QList<std::shared_ptr<ResolvInfo>>& destinations,
                                           const std::shared_ptr<CommunicationOptions>& options);
    // A new empty message of the form the plug-ins carry (here the XML form).
    virtual std::shared_ptr<NetworkMessage> createMessage();
    int sendData(const QByteArray& payload, bool asRequest, bool synchronously);
    int sendNetworkMessage(const std::shared_ptr<NetworkMessage>& message, bool asRequest, bool synchronously);

    const std::shared_ptr<TavLogger>& log() const { return log_; }
    std::shared_ptr<NamingInterface> naming() const { return naming_; }
    std::shared_ptr<CommunicationOptions> commOptions() const;
    void setConnection(const std::shared_ptr<TavConnection>& conn);
    void setCommOptions(const std::shared_ptr<CommunicationOptions>& options);
    void setSenderID(const std::shared_ptr<TAVURL>& senderID);
    void setListener(const std::weak_ptr<SenderListener>& listener);
    void setResponder(bool responder) { isResponder_.store(responder); }
    bool isResponder() const { return isResponder_.load(); }
    void setRequestTable(std::shared_ptr<PendingRequestTable> table);

private:
    int nextMessageNumber();
    // The reply receiver, made or started again when needed; null when there can be none.
    std::shared_ptr<TavSenderReceiver> replyReceiver();
    int startConnection(const QList<std::shared_ptr<ResolvInfo>>& destinations, int role, int flow,
                        const std::shared_ptr<CommunicationMode>& mode,
                        const std::shared_ptr<CommunicationOptions>& options);
    int addResolved(const QList<std::shared_ptr<ResolvInfo>>& destinations,
                    const std::shared_ptr<CommunicationOptions>& options);

    const std::shared_ptr<TavLogger> log_;
    const std::shared_ptr<CommunicationManager> comManager_;
    const std::shared_ptr<NamingInterface> naming_;
    std::atomic<int> requestIDCounter_{0};
    std::atomic<bool> isResponder_{false};
    mutable std::mutex mutex_; // the fields below, a leaf
    std::shared_ptr<TavConnection> conn_;
    std::weak_ptr<SenderListener> senderListner_;
    std::shared_ptr<CommunicationOptions> commOptions_;
    std::shared_ptr<TAVURL> senderID_;
    std::shared_ptr<TavSenderReceiver> receiver_;
    std::shared_ptr<PendingRequestTable> requestsMng_;
};

} // namespace tavmesh
