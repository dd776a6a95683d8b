#pragma once

#include "communication/MessageCallback.h"
#include "communication/PluginInterface.h"
#include "core/TavLogger.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <memory>
#include <mutex>

namespace tavmesh {

class NetworkMessageBin;
class ServletConnection;
class StReceiver;
class StSender;

// The stream proxy transport: a plug-in that speaks the streaming proxy's five operations and drives
// the streamed upload (StSender) of a sending endpoint or the stream download (StReceiver) of a
// receiving one. One stream connection per sender, whatever the number of destinations: after the
// first send of an upload, a send costs no request. Every message travels in the binary form.
//
// Threads: sends run on the caller's thread (for voice the main thread); a receiver start on the
// thread that makes the receiver (normally the adaptation thread), whose run loop then serves the
// download and hands its messages on; statuses come on the main thread. Servlet requests and logins
// block their caller, serving its run loop. Locks: a leaf mutex around the fields, never held while
// a request, an upload or a download runs. The receiving endpoint and the download are held without
// being owned: a download that fails goes, and nothing of it is left behind.
class ProxyStManager : public PluginInterface, public MessageCallback {
public:
    static constexpr const char* kStartSenderSt = "StartSenderSt";
    static constexpr const char* kAddReceiverSt = "AddReceiverSt";
    static constexpr const char* kStartReceiverSt = "StartReceiverSt";
    static constexpr const char* kGetServiceMessageSt = "GetServiceMessageSt";
    static constexpr const char* kSendDataSt = "SendDataSt";
    static constexpr const char* kSessionIdKey = "sessionID";
    static constexpr const char* kSourceIdKey = "sourceID";
    static constexpr const char* kProxyConnectionIdKey = "proxyConnectionId";
    static constexpr const char* kDestinationIdKey = "destinationId";
    static constexpr const char* kReceiverIdKey = "receiverID";
    static constexpr const char* kIsAuthenticatedKey = "isAuthenticated";
    static constexpr const char* kIsKeepMessagesKey = "isKeepMessages";
    static constexpr const char* kIsForceNewTunnelKey = "isForceNewTunnel";
    static constexpr const char* kRequestIdFormat = "REQID_%1";
    static constexpr const char* kStatusClosed = "Closed";

    ProxyStManager();
    ~ProxyStManager() override;

    int startSenderForConnection(const std::shared_ptr<TavConnection>& connection,
                                 const QList<std::shared_ptr<ResolvInfo>>& destinations,
                                 const std::shared_ptr<CommunicationOptions>& options) override;
    int sendData(const QByteArray& data) override;
    QByteArray sendSyncRequest(const QByteArray& data) override;
    int sendSyncResponse(const QByteArray& data, int requestID) override;
    int terminate() override;
    int startReceiverForConnection(const std::shared_ptr<TavConnection>& connection,
                                   const std::shared_ptr<CommunicationOptions>& options,
                                   const std::shared_ptr<MessageCallback>& callback) override;
    int addMulticastReceiver(const std::shared_ptr<ResolvInfo>& destination,
                             const std::shared_ptr<TavConnection>& connection,
                             const std::shared_ptr<CommunicationOptions>& options) override;
    int addMulticastReceivers(const QList<std::shared_ptr<ResolvInfo>>& destinations,
                              const std::shared_ptr<TavConnection>& connection,
                              const std::shared_ptr<CommunicationOptions>& options) override;
    int addUnicastReceiver(const std::shared_ptr<ResolvInfo>& destination,
                           const std::shared_ptr<TavConnection>& connection,
                           const std::shared_ptr<CommunicationOptions>& options) override;
    int addUnicastReceivers(const QList<std::shared_ptr<ResolvInfo>>& destinations,
                            const std::shared_ptr<TavConnection>& connection,
                            const std::shared_ptr<CommunicationOptions>& options) override;
    bool isDuplex() const override { return false; }
    bool isBlocking() const override { return false; }
    bool isMulticast() const override { return true; }

    // MessageCallback: what the download reports, passed to the receiving endpoint.
    bool newStatus(std::optional<int> status) override;
    using MessageCallback::newStatus;
    bool receivedMessage(const std::shared_ptr<MessageCallbackData>& data) override;

    // The next "REQID_<n>" of this plug-in.
    QString newMsgId();
    // The session id of the address, logging in in the binary form when none is held; null without.
    static QString getCurrentSessionId(const QString& address);

    bool isSenderStarted() const { return isSenderStarted_.load(); }
    bool isReceiverStarted() const { return isReceiverStarted_.load(); }
    qint32 proxyConnectionId() const;
    QString proxyUrl() const;
    std::shared_ptr<StSender> proxySender() const;
    std::shared_ptr<StReceiver> proxyReceiver() const;

private:
    std::shared_ptr<NetworkMessageBin> request(const char* operation, const QString& senderId,
                                               const QList<QPair<QString, QString>>& params);
    // The reply of a servlet request to the proxy, or null.
    std::shared_ptr<NetworkMessageBin> send(const std::shared_ptr<NetworkMessageBin>& request, const QString& url);
    // The number a reply of "AddReceiverSt" or "StartReceiverSt" carries, or nothing.
    static std::optional<int> resultOf(const std::shared_ptr<NetworkMessageBin>& reply);

    const std::shared_ptr<TavLogger> log_;
    const std::unique_ptr<ServletConnection> channel_;
    std::atomic<bool> isReceiverStarted_{false};
    std::atomic<bool> isSenderStarted_{false};
    std::atomic<int> reqId_{0};
    mutable std::mutex mutex_; // the fields below, a leaf
    std::shared_ptr<CommunicationOptions> connOptions_;
    std::shared_ptr<TavConnection> connection_;
    QString proxyUrl_;
    QString sourceId_;
    std::shared_ptr<StSender> proxySender_;
    qint32 proxyConnectionId_ = 0;
    std::weak_ptr<StReceiver> proxyReceiver_;
    std::weak_ptr<MessageCallback> receiverListener_;
};

} // namespace tavmesh
