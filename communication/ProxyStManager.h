#pragma once

#include "communication/MessageCallback.h"
#include "communication/PluginInterface.h"
#include "communication/StSender.h"
#include "communication/UploadReplay.h"
#include "core/TavLogger.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>

namespace tavmesh {

class NetworkMessageBin;
class ServletConnection;
class StReceiver;

// The stream proxy transport: a plug-in that speaks the streaming proxy's five operations and drives
// the streamed upload (StSender) of a sending endpoint or the stream download (StReceiver) of a
// receiving one. One stream connection per sender, whatever the number of destinations: after the
// first send of an upload, a send costs no request. Every message travels in the binary form.
//
// Threads: sends run on the main thread, and so do the uploads they open; a renewal of the stream
// on whichever thread the owner calls it (for voice the adaptation thread); a receiver start on the
// thread that makes the receiver (normally the adaptation thread), whose run loop then serves the
// download and hands its messages on; statuses come on the main thread. Servlet requests and logins
// block their caller, serving its run loop. Locks: a leaf mutex around the fields, never held while
// a request, an upload or a download runs. The receiving endpoint and the download are held without
// being owned: a download that fails goes, and nothing of it is left behind.
//
// An upload that fails or is refused means the proxy may no longer know the stream (it restarted,
// or the stream went unused too long): before the next upload the stream is started anew and its
// destinations added again. That next upload opens at once after an upload that worked a while,
// or after the first of a run of uploads the proxy refused as forbidden (a session or stream it
// does not take, which a new stream mends), else after a delay that doubles from kFirstRetryDelay
// to kMaxRetryDelay. The owner may say
// earlier that the proxy may have lost the stream (streamMayBeLost) and that it is back
// (renewStream, which starts the stream anew there and then, so a later send loses nothing).
// While a stream is being started or the delay runs, sends wait here, for kPendingWait at most
// (and kMaxPendingBytes in all), and go out in their order on the next upload; so do the sends of
// an upload the proxy refused at its start (UploadReplay).
//
// A request whose session the proxy no longer takes (it expired, or its login was taken away) is
// sent again after a new login; an upload refused for it, or a destination added after the stream's
// own session ended, makes the stream anew under the new session, and a download refused for it
// starts the receiver again and posts under the new one, telling nobody.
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
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kFirstRetryDelay{200};
    // Held short, so that a stream the proxy lost in a long outage is made again within a second of
    // its return (what a talker says meanwhile waits kPendingWait at most); one try a second is no
    // busy retry.
    static constexpr std::chrono::milliseconds kMaxRetryDelay{1000};
    // An upload that ran this long worked, however it ended.
    static constexpr std::chrono::milliseconds kWorkingUploadAge{5000};
    // Sends older than this are dropped rather than sent late; and what waits stays well within a
    // new upload's buffer (StSender::kBufferSize), which also takes the sends of its first moments.
    static constexpr std::chrono::milliseconds kPendingWait{1000};
    static constexpr qsizetype kMaxPendingBytes = 24 * 1024;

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
    // The wait before the next upload after that many failures in a row.
    static std::chrono::milliseconds retryDelay(int failures);
    // The receiving side lost the proxy: the stream is started anew before the next upload.
    void streamMayBeLost();
    // The proxy is back: the retry delay ends, and a stream it may have lost is started anew now,
    // on the calling thread (its requests block it, serving its loop). What waited to be sent goes
    // out on the main thread. 0, or the failure of starting the stream.
    int renewStream();

private:
    std::shared_ptr<NetworkMessageBin> request(const char* operation, const QString& senderId,
                                               const QList<QPair<QString, QString>>& params);
    using MakeRequest = std::function<std::shared_ptr<NetworkMessageBin>(const QString& session)>;
    // The reply of the servlet request make builds around the session, or null. A session the
    // proxy no longer takes is renewed (a login in the binary form) and the request made and sent
    // again under the new one, which *session then holds.
    std::shared_ptr<NetworkMessageBin> send(const QString& url, QString* session, const MakeRequest& make);
    // The number a reply of "AddReceiverSt" or "StartReceiverSt" carries, or nothing.
    static std::optional<int> resultOf(const std::shared_ptr<NetworkMessageBin>& reply);
    // "StartSenderSt": the stream connection id, or 0.
    qint32 startStream(const QString& url, QString* session, const QString& source);
    // "AddReceiverSt" for one destination: what the reply gives, failure -5.
    int addToStream(const std::shared_ptr<ResolvInfo>& destination, const QString& url, QString* session,
                    const QString& source, qint32 stream);
    // "StartReceiverSt" for the receiver's address with its options: what the reply gives, or nothing.
    std::optional<int> startReceiverAt(const QString& url, QString* session, const QString& source,
                                       const CommunicationOptions& options);
    // "GetServiceMessageSt", the request of the download.
    QByteArray downloadRequest(const QString& session, const QString& source);
    // On the download's thread, when the proxy refused the download's session: the receiver started
    // again under a new one, and the download's request under it; nothing when that failed.
    std::optional<QByteArray> renewDownload(const QString& url, const QString& source,
                                            const std::shared_ptr<CommunicationOptions>& options);
    // Main thread: writes what waits to the running upload, or opens the next one when it may
    // (starting the stream anew first when it must) and writes it there.
    void sendPending();
    // Under mutex_: how the ended upload ended says whether its stream holds and when the next opens.
    void accountForEndedLocked(const std::shared_ptr<StSender>& ended, StSender::End end, int status,
                               Clock::time_point now);
    // "StartSenderSt" and "AddReceiverSt" for every destination kept; false when no stream came.
    bool remakeStream(const QString& url, QString* session, const QString& source);
    // Under mutex_.
    void queuePendingLocked(QByteArray piece, Clock::time_point now);
    void dropExpiredLocked(Clock::time_point now);
    QList<QByteArray> takePendingLocked(Clock::time_point now);
    void noteFailureLocked(Clock::time_point now);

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
    // The session the stream was made under: the proxy takes it under no other.
    QString streamSession_;
    // Every destination added to the stream, to add again to a new one.
    QList<std::shared_ptr<ResolvInfo>> destinations_;
    // Uploads that failed in a row, when the next may open, when the current one opened and on
    // which stream (counted here: a restarted proxy hands out the same ids again).
    int failedUploads_ = 0;
    Clock::time_point retryAt_{};
    Clock::time_point uploadOpenedAt_{};
    quint64 streamsMade_ = 0;
    quint64 uploadStream_ = 0;
    // The proxy may no longer know the stream id: a new one is needed before the next upload.
    bool streamStale_ = false;
    // A stream is being started (anew) or an upload opened, on whichever thread: sends wait.
    bool renewing_ = false;
    struct Pending {
        Clock::time_point queuedAt;
        QByteArray piece;
    };
    QList<Pending> pending_;
    qsizetype pendingBytes_ = 0;
    // What the current upload carried in its first moments, for the next one if it is refused.
    UploadReplay replay_{kPendingWait, kMaxPendingBytes};
    // The session the download's request carries.
    QString downloadSession_;
    std::weak_ptr<StReceiver> proxyReceiver_;
    std::weak_ptr<MessageCallback> receiverListener_;
};

} // namespace tavmesh
