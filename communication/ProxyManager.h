#pragma once

#include "communication/MessageCallback.h"
#include "communication/PluginInterface.h"
#include "core/TavLogger.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace tavmesh {

class NetworkMessageXml;
class ProxyConnection;

// The HTTP proxy transport (mode digit 3). As a sender's plug-in it asks the proxy of each
// destination to open a relay connection from the sender to the destinations ("OpenConnection",
// then "AddReceiver" for more), relays each message ("SendData") and closes the relay connections
// ("CloseConnection"). As a receiver's plug-in it asks the receiver's proxy for the messages of the
// receiver's address ("StartReceiverMux"), registers itself on that proxy's long poll and passes
// every message and status on to its endpoint; it stops with "StopReceiverMux". Multicast, neither
// duplex nor blocking.
//
// Threads: the role operations run on the endpoint's thread, each proxy request blocking it (its run
// loop served) up to the request deadline; messages come on the long poll's delivery threads and
// statuses on the main thread. A request whose session the proxy no longer takes is sent again
// after a new login; a relay connection of the session before is opened again, and a receiver is
// started again under the new session when its poll finds its session refused. Locks: the
// plug-in's recursive lock, held across the role operations and their requests (so it comes
// before the session-id lock), and by a receiver's start again from the poll thread; messages and
// statuses take only the listener's leaf lock.
class ProxyManager : public PluginInterface, public MessageCallback {
public:
    static constexpr const char* kOpenConnection = "OpenConnection";
    static constexpr const char* kAddReceiver = "AddReceiver";
    static constexpr const char* kSendData = "SendData";
    static constexpr const char* kCloseConnection = "CloseConnection";
    static constexpr const char* kStartReceiverMux = "StartReceiverMux";
    static constexpr const char* kStopReceiverMux = "StopReceiverMux";
    static constexpr const char* kSessionIdKey = "sessionID";
    static constexpr const char* kSourceIdKey = "sourceID";
    static constexpr const char* kConnectionIdKey = "proxyConnectionId";
    static constexpr const char* kContentKey = "contentMsgStr";
    static constexpr const char* kReceiverKeyKey = "proxyRecvKey";
    static constexpr const char* kAuthenticatedKey = "isAuthenticated";
    static constexpr const char* kKeepMessagesKey = "isKeepMessages";
    static constexpr const char* kForceNewTunnelKey = "isForceNewTunnel";

    static std::shared_ptr<ProxyManager> create();
    // Made only by create().
    ProxyManager();

    int startSenderForConnection(const std::shared_ptr<TavConnection>& connection,
                                 const QList<std::shared_ptr<ResolvInfo>>& destinations,
                                 const std::shared_ptr<CommunicationOptions>& options) override;
    // 0 when at least one proxy took the message.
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

    int stopSender();
    int stopReceiver();

    // From the long poll: passed on to the receiving endpoint while the receiver is started.
    bool receivedMessage(const std::shared_ptr<MessageCallbackData>& data) override;
    bool newStatus(std::optional<int> status) override;
    using MessageCallback::newStatus;

    bool isSenderStarted() const { return isSenderStarted_.load(); }
    bool isReceiverStarted() const { return isReceiverStarted_.load(); }

private:
    static std::shared_ptr<NetworkMessageXml> request(const char* operation);
    using Fill = std::function<void(NetworkMessageXml& message, const QString& sessionId)>;
    // The reply of a request of the operation, which fill makes around the session id, to the URL's
    // connection; null when it failed, did not decode or is an exception. A session the proxy no
    // longer takes is renewed and the request made and sent again under the new one, which
    // *sessionId and the connection then hold.
    std::shared_ptr<NetworkMessageXml> send(ProxyConnection& connection, const char* operation, QString* sessionId,
                                            const Fill& fill);
    // Under mutex_: the relay connection to the URL's destinations opened again under the session,
    // which the one before no longer serves (it belonged to a session since renewed).
    bool reopenRelay(ProxyConnection& connection, const QString& url, QString* sessionId);
    // From the poll thread, when the poll's session was renewed: the receiver started again under
    // the new session; its new key, or a null text.
    QString restartReceiverUnder(ProxyConnection& connection, const QString& sessionId);
    // The receiver's start request under the session.
    void fillStartReceiver(NetworkMessageXml& message, const QString& sessionId) const;
    static QString askSessionID(const QString& proxyURL);
    QString describeWithout(const NetworkMessageXml& message, const QString& sessionId) const;
    int sendStopReceiver(const QString& sessionId);
    std::shared_ptr<MessageCallback> endpoint() const;

    std::shared_ptr<TavLogger> log_;
    mutable std::recursive_mutex mutex_;
    std::shared_ptr<CommunicationOptions> connOptions_;
    QString sourceID_;
    QMap<QString, QString> proxyConnIDs_;
    // Each relay connection's destinations and the session it was opened under.
    QMap<QString, QStringList> relayDestinations_;
    QMap<QString, QString> relaySessions_;
    QMap<QString, std::shared_ptr<ProxyConnection>> proxyConns_;
    QStringList proxyURLs_;
    std::atomic<bool> isSenderStarted_{false};
    std::shared_ptr<ProxyConnection> proxyConn_;
    QString proxyRecvKey_;
    QString recvProxyURL_;
    std::atomic<bool> isReceiverStarted_{false};
    mutable std::mutex listenerMutex_;
    std::weak_ptr<MessageCallback> receiverListener_;
};

} // namespace tavmesh
