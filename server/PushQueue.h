#pragma once

#include "communication/EndpointMessage.h"

#include <QString>
#include <memory>

namespace tavmesh {
class NetworkMessage;
}

namespace tavmesh::server {

// Where the broker hands each publication for one subscriber: the proxy servlet of the same process
// queues the message for the long poll of the receiver at that address.
class PushQueue {
public:
    // The one-way message of an endpoint: operation "SendData", the payload as the raw parameter
    // "contentMsgStr".
    static constexpr const char* kSendData = EndpointMessage::kSendData;
    static constexpr const char* kContentKey = EndpointMessage::kContentMsgStr;

    virtual ~PushQueue() = default;
    // Called on a pool thread of the server: must not block. False when the message cannot be queued.
    virtual bool queueMessage(const QString& address, std::shared_ptr<NetworkMessage> message) = 0;
};

} // namespace tavmesh::server
