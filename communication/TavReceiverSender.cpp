/*
 * Opens a sender from a receiver's own address to the one requester and pushes finished replies
 * through the inherited plug-in loop, so resolving, choosing a transport and sending all happen in
 * the base class.
 */
#include "communication/TavReceiverSender.h"

#include "communication/CommStatus.h"

namespace tavmesh {

namespace {

constexpr auto kClassName = "TavReceiverSender";

} // namespace

TavReceiverSender::TavReceiverSender() : TavSender(QLatin1String(kClassName)) {}

std::shared_ptr<TavReceiverSender> TavReceiverSender::create(const std::shared_ptr<TAVURL>& own,
                                                             const std::shared_ptr<TAVURL>& requester,
                                                             const std::shared_ptr<CommunicationMode>& mode,
                                                             const std::shared_ptr<CommunicationOptions>& options) {
    auto sender = std::make_shared<TavReceiverSender>();
    // A null or invalid requester counts as no valid destination, so the open fails and the caller
    // gets nothing.
    if (sender->openNewSenderConnectionFrom(own, {requester}, TavConnection::kRoleReceiving,
                                            TavConnection::kFlowReplyOrStream, mode, options) != CommStatus::kSuccess) {
        return nullptr;
    }
    // From here on the inherited sendData and addDestinations refuse to work; sendResponseData
    // still passes because it calls sendNetworkMessage directly, where this flag is not looked at.
    sender->setResponder(true);
    return sender;
}

int TavReceiverSender::sendResponseData(const std::shared_ptr<NetworkMessage>& reply) {
    return sendNetworkMessage(reply, false, false) == CommStatus::kSuccess ? CommStatus::kSuccess
                                                                           : CommStatus::kFailure;
}

} // namespace tavmesh
