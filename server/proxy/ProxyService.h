#pragma once

#include "communication/ProxyConnection.h"
#include "communication/ProxyManager.h"
#include "core/LoggableObject.h"
#include "server/AddressAuthority.h"
#include "server/http/DeadlineScheduler.h"
#include "server/MessageReplies.h"
#include "server/broker/PushQueue.h"
#include "server/http/ServletContext.h"
#include "server/proxy/PollRegistry.h"
#include "server/proxy/RelayTable.h"

#include <QString>
#include <QStringList>
#include <memory>

namespace tavmesh {
class NetworkMessage;
}

namespace tavmesh::server {

class OperationServlet;

struct ProxyServiceOptions {
    RelayTable::Limits relays;
    PollRegistry::Limits receivers;
    // Whose each address is; none: an authority that knows no shared or personal login and reserves
    // nothing.
    std::shared_ptr<AddressAuthority> addresses;
    // How often expired relay connections and receivers are looked for.
    std::chrono::milliseconds sweepInterval{10000};
};

// The proxy's operations: relay connections from a sender to destination addresses ("OpenConnection",
// "AddReceiver", "SendData", "CloseConnection"), receivers by address ("StartReceiverMux",
// "StopReceiverMux") and the long poll that carries their messages ("GetServiceMessageMux"). Every
// request carries the session id under "sessionID" ("StopReceiverMux": under "proxyConnectionId");
// a relay connection serves only the session that opened it, and a relayed message must come from
// the connection's source. Whether the user may receive at an address or send from it is the
// AddressAuthority's to say, at every "StartReceiverMux", "OpenConnection" and "SendData". A "SendData" that
// no destination took is refused, so the sender is not told it was sent. Refusals are "MsgTypeException" with the reason; a poll is always answered
// with frames, a refused one with the exception frame whose code is -2. The broker's publications
// come in as pushes (PushQueue) for the subscribers' addresses.
class ProxyService : public LoggableObject,
                     public PushQueue,
                     public std::enable_shared_from_this<ProxyService> {
public:
    // The client's own operation names and keys.
    static constexpr const char* kOpenConnection = ProxyManager::kOpenConnection;
    static constexpr const char* kAddReceiver = ProxyManager::kAddReceiver;
    static constexpr const char* kSendData = ProxyManager::kSendData;
    static constexpr const char* kCloseConnection = ProxyManager::kCloseConnection;
    static constexpr const char* kStartReceiverMux = ProxyManager::kStartReceiverMux;
    static constexpr const char* kStopReceiverMux = ProxyManager::kStopReceiverMux;
    static constexpr const char* kGetServiceMessageMux = ProxyConnection::kOperation;

    static constexpr const char* kSessionIdKey = ProxyManager::kSessionIdKey;
    static constexpr const char* kSourceIdKey = ProxyManager::kSourceIdKey;
    static constexpr const char* kConnectionIdKey = ProxyManager::kConnectionIdKey;
    static constexpr const char* kContentKey = ProxyManager::kContentKey;
    static constexpr const char* kReceiverKeyKey = ProxyManager::kReceiverKeyKey;
    static constexpr const char* kKeepMessagesKey = ProxyManager::kKeepMessagesKey;
    static constexpr const char* kForceNewTunnelKey = ProxyManager::kForceNewTunnelKey;
    static constexpr const char* kFalse = "false";
    static constexpr const char* kAccepted = "0";

    static constexpr const char* kReasonSession = MessageReplies::kReasonSession;
    static constexpr const char* kReasonAddress = "Invalid address";
    static constexpr const char* kReasonReservedSource = "Reserved source address";
    static constexpr const char* kReasonReservedAddress = "Reserved address";
    static constexpr const char* kReasonMessage = "Invalid message";
    static constexpr const char* kReasonSender = "Sender is not the connection's source";
    static constexpr const char* kReasonTooLarge = "Message too large";
    static constexpr const char* kReasonFull = "Proxy full";
    // No destination took the message: none has a receiver, or its receiver keeps no messages and
    // is not polling.
    static constexpr const char* kReasonNotDelivered = "Not delivered";
    static constexpr const char* kReasonForeignSource = "Source address belongs to another user";

    static constexpr qsizetype kMaxAddressLength = 1024;
    // The copies of one "SendData" together, as they are handed on: beyond it, "Message too large".
    static constexpr qint64 kMaxFanOutBytes = qint64(64) * 1024 * 1024;

    explicit ProxyService(ProxyServiceOptions options = {});
    ~ProxyService() override;

    // Registers the operations on the servlet, which keeps the service alive, and starts the sweeps.
    static void install(const std::shared_ptr<ProxyService>& service, OperationServlet& servlet);

    std::shared_ptr<NetworkMessage> openConnection(const NetworkMessage& request, ServletContext& context);
    std::shared_ptr<NetworkMessage> addReceiver(const NetworkMessage& request, ServletContext& context);
    std::shared_ptr<NetworkMessage> sendData(const NetworkMessage& request, ServletContext& context);
    std::shared_ptr<NetworkMessage> closeConnection(const NetworkMessage& request, ServletContext& context);
    std::shared_ptr<NetworkMessage> startReceiverMux(const NetworkMessage& request, ServletContext& context);
    std::shared_ptr<NetworkMessage> stopReceiverMux(const NetworkMessage& request, ServletContext& context);
    std::shared_ptr<NetworkMessage> getServiceMessageMux(const NetworkMessage& request, ServletContext& context);

    // PushQueue: a message for the receiver at the address, whose destination id it carries; false
    // when it is neither delivered nor held. Any thread; does not block.
    bool queueMessage(const QString& address, std::shared_ptr<NetworkMessage> message) override;
    std::vector<bool> queueEncoded(const QList<std::pair<QString, QByteArray>>& messages) override;
    std::vector<bool> queueFanOut(const FanOutMessage& message,
                                  const QList<std::pair<QString, QString>>& copies) override;

    // Tests: how the next polls answer, in order.
    void addPollPlan(PollPlan plan) { receivers_->addPlan(std::move(plan)); }
    const RelayTable& relays() const { return relays_; }
    const AddressAuthority& addresses() const { return *addresses_; }
    const PollRegistry& receivers() const { return *receivers_; }

    static bool isAddress(const QString& text);

private:
    // The user receives at the address or sends from it; the reason when that is refused, with
    // `foreign` and `reserved` for an address of another user or of the server, else null.
    const char* use(const QString& address, const QString& user, const char* foreign, const char* reserved);
    static const char* refusalFor(AddressAuthority::Decision decision, const char* foreign, const char* reserved);
    // A message of that many bytes goes in a frame.
    static bool fitsFrame(qsizetype size);
    // Whether each of `count` messages was queued, from the outcomes of those at `places`.
    static std::vector<bool> queuedOf(const std::vector<PollRegistry::Queued>& outcomes,
                                      const std::vector<size_t>& places, qsizetype count);
    void startSweeps();
    void sweep();

    const ProxyServiceOptions options_;
    const std::shared_ptr<DeadlineScheduler> scheduler_;
    RelayTable relays_;
    const std::shared_ptr<AddressAuthority> addresses_;
    const std::shared_ptr<PollRegistry> receivers_;
    DropCounter heldCapRefusals_;
};

} // namespace tavmesh::server
