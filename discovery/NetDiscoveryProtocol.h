#pragma once

#include "core/NetworkMessage.h"

#include <QString>
#include <memory>

namespace tavmesh {

// What the broadcast reader calls on its owner. The three message operations run on the main
// thread (their answers are not read); the two status operations run on the reader thread, inside
// its sendMessage.
class NetDiscoveryProtocol {
public:
    virtual ~NetDiscoveryProtocol() = default;

    // A "Discover" request of another device; its sender id holds the device's source address.
    virtual bool newDiscoveryMessage(const std::shared_ptr<NetworkMessage>& message) = 0;
    // A response, whatever its operation.
    virtual bool newDiscoveryResponse(const std::shared_ptr<NetworkMessage>& message) = 0;
    // A "Register" request of another device.
    virtual bool newDiscoveryNotification(const std::shared_ptr<NetworkMessage>& message) = 0;
    // Every datagram of the message was accepted by the socket.
    virtual void newSendStatusOKforMessage(const QString& messageID) = 0;
    // Some datagram of the message was refused.
    virtual void newSendStatusERRORforMessage(const QString& messageID) = 0;
};

} // namespace tavmesh
