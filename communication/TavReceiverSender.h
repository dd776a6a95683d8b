#pragma once

#include "communication/TavSender.h"

namespace tavmesh {

// The reply sender: a sender from a receiver's own address to a requester's address that carries
// one reply when it cannot go back on the request's own socket. It sends nothing else.
class TavReceiverSender : public TavSender {
public:
    // A reply sender with a started plug-in, or nothing (the requester cannot be resolved, no plug-in).
    static std::shared_ptr<TavReceiverSender> create(const std::shared_ptr<TAVURL>& own,
                                                     const std::shared_ptr<TAVURL>& requester,
                                                     const std::shared_ptr<CommunicationMode>& mode,
                                                     const std::shared_ptr<CommunicationOptions>& options);
    // 0 sent, -5 no plug-in took it.
    int sendResponseData(const std::shared_ptr<NetworkMessage>& reply);

    // Made only by create().
    TavReceiverSender();
};

} // namespace tavmesh
