#pragma once

#include "communication/ProxyStManager.h"
#include "core/LoggableObject.h"
#include "server/AddressAuthority.h"
#include "server/MessageReplies.h"
#include "server/http/ServletContext.h"
#include "server/streaming/StreamRelay.h"
#include "server/store/StreamRouteStore.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace tavmesh {
class NetworkMessage;
}

namespace tavmesh::server {

class OperationServlet;

// The timing of the streaming proxy.
struct StreamingSettings {
    // A download that carried no frame for this long is renewed.
    std::chrono::milliseconds renewalInterval{25000};
    // A client keeps its upload open through any silence and opens a new one at its next send
    // once the old one has ended; this ends the uploads of clients that went away.
    std::chrono::milliseconds uploadIdleTimeout{std::chrono::minutes(10)};
    // An upload that has sent only its head ends after this: the first frame follows the head.
    std::chrono::milliseconds headOnlyTimeout{std::chrono::seconds(15)};
    // Uploads one user may hold open at once; one more is answered `kBusyUploadStatus`.
    int maxUploadsPerUser = 1000;
    std::chrono::milliseconds sweepPeriod{1000};
    // A download whose client does not read keeps the newest frames, up to this many (two seconds
    // of voice), and ends at the server's write deadline.
    int maxQueuedFrames = 100;
    // Streams and receivers unused for this long are forgotten; an open upload or download is a use.
    std::chrono::milliseconds unusedLifetime{std::chrono::minutes(30)};
};

// The streaming proxy's five operations. A sender opens a stream ("StartSenderSt", answered with
// its id), adds destinations to it ("AddReceiverSt") and uploads to it ("SendDataSt": the head
// message, then length-prefixed messages as they come, answered when the upload ends). A receiver
// starts ("StartReceiverSt") and holds a download open ("GetServiceMessageSt") on which every frame
// of the streams naming it arrives as it is uploaded. Every request carries the session id keyed
// "sessionID"; a stream serves the session that opened it, a receiver address the session that
// started it last. Whether the session's user may stream from an address or receive at it is the
// AddressAuthority's to say, at every "StartSenderSt", "SendDataSt", "StartReceiverSt" and
// "GetServiceMessageSt".
//
// Threads: the operations run on the server's pool, frames on the pool thread of their upload; the
// sweeper thread ("stream sweeper") renews idle downloads, ends idle uploads and forgets routing
// that has long gone unused. Locks: the relay's and the route store's, never held across each other;
// the address authority's, never under either.
class StreamingService : public LoggableObject, public std::enable_shared_from_this<StreamingService> {
public:
    // The operation names and keys are the client's own.
    static constexpr const char* kStartSenderSt = ProxyStManager::kStartSenderSt;
    static constexpr const char* kAddReceiverSt = ProxyStManager::kAddReceiverSt;
    static constexpr const char* kStartReceiverSt = ProxyStManager::kStartReceiverSt;
    static constexpr const char* kGetServiceMessageSt = ProxyStManager::kGetServiceMessageSt;
    static constexpr const char* kSendDataSt = ProxyStManager::kSendDataSt;
    static constexpr const char* kSessionIdKey = ProxyStManager::kSessionIdKey;
    static constexpr const char* kSourceIdKey = ProxyStManager::kSourceIdKey;
    static constexpr const char* kProxyConnectionIdKey = ProxyStManager::kProxyConnectionIdKey;
    static constexpr const char* kDestinationIdKey = ProxyStManager::kDestinationIdKey;
    static constexpr const char* kReceiverIdKey = ProxyStManager::kReceiverIdKey;
    // The answer of a good destination, receiver start and upload.
    static constexpr const char* kDone = "0";

    static constexpr const char* kReasonSession = MessageReplies::kReasonSession;
    static constexpr const char* kReasonAddress = "Invalid address";
    static constexpr const char* kReasonStream = "Invalid stream";
    static constexpr const char* kReasonReceiver = "Receiver not started";
    static constexpr const char* kReasonFull = "Streaming proxy full";
    static constexpr const char* kReasonTooManyDestinations = "Too many destinations";
    static constexpr const char* kReasonRequest = "Invalid request";
    static constexpr const char* kReasonAddressInUse = "Address in use";
    static constexpr const char* kReasonForeignSource = "Source address belongs to another user";
    static constexpr const char* kReasonReservedSource = "Reserved source address";
    static constexpr const char* kReasonReservedAddress = "Reserved address";
    static constexpr const char* kReasonQuota = "Streaming quota of the user reached";
    // The last frame of a renewed download: the client posts its request again.
    static constexpr const char* kReasonRenew = "Post again";

    static constexpr qsizetype kMaxAddressLength = 1024;
    // An upload without a good session or stream is answered with this status.
    static constexpr int kRefusedUploadStatus = 403;
    // One upload more than the user may hold open.
    static constexpr int kBusyUploadStatus = 429;

    using Settings = StreamingSettings;

    // Without an address authority, one that knows no shared or personal login and reserves nothing.
    explicit StreamingService(std::shared_ptr<StreamRouteStore> routes, Settings settings = Settings(),
                              std::shared_ptr<AddressAuthority> addresses = nullptr);
    ~StreamingService() override;

    // Registers the operations on the servlet, which then keeps the service alive.
    static void install(const std::shared_ptr<StreamingService>& service, OperationServlet& servlet);

    std::shared_ptr<NetworkMessage> startSender(const NetworkMessage& request, ServletContext& context);
    std::shared_ptr<NetworkMessage> addReceiver(const NetworkMessage& request, ServletContext& context);
    std::shared_ptr<NetworkMessage> startReceiver(const NetworkMessage& request, ServletContext& context);
    std::shared_ptr<NetworkMessage> getServiceMessage(const NetworkMessage& request, ServletContext& context);
    std::shared_ptr<NetworkMessage> sendData(const NetworkMessage& request, ServletContext& context);

    // One pass of the sweeper, now.
    void sweep();
    // Stops the sweeper, ends every download and answers every upload.
    void stop();

    const std::shared_ptr<StreamRouteStore>& routes() const { return routes_; }
    const AddressAuthority& addresses() const { return *addresses_; }
    StreamRelay& relay() { return *relay_; }

private:
    void sweeperLoop();
    // The user streams from the address or receives at it; the reason when that is refused, with
    // `foreign` and `reserved` for an address of another user or of the server, else null.
    const char* use(const QString& address, const QString& user, const char* foreign, const char* reserved);

    const std::shared_ptr<StreamRouteStore> routes_;
    const std::shared_ptr<AddressAuthority> addresses_;
    const Settings settings_;
    // Shared with the uploads' frame handlers, which reach it without taking the service.
    const std::shared_ptr<StreamRelay> relay_;
    std::mutex sweeperMutex_;
    std::condition_variable sweeperWake_;
    bool stopping_ = false;
    std::thread sweeper_;
};

} // namespace tavmesh::server
