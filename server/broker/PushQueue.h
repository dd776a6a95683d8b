#pragma once

#include "communication/EndpointMessage.h"
#include "core/NetworkMessageXml.h"
#include "server/proxy/FanOutMessage.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <memory>
#include <utility>
#include <vector>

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
    // Messages already encoded in the XML form, for their addresses, each as queueMessage takes
    // it, in order: what goes to one poll is handed over together. Whether each was queued.
    virtual std::vector<bool> queueEncoded(const QList<std::pair<QString, QByteArray>>& messages) {
        std::vector<bool> queued;
        queued.reserve(size_t(messages.size()));
        for (const auto& [address, encoded] : messages) {
            queued.push_back(queueMessage(address, NetworkMessageXml::create(encoded)));
        }
        return queued;
    }
    // The copies of one numbered fan-out, (address, message id) each, as queueEncoded takes their
    // encodings: a queue that writes them where they go makes each copy only there.
    virtual std::vector<bool> queueFanOut(const FanOutMessage& message,
                                          const QList<std::pair<QString, QString>>& copies) {
        QList<std::pair<QString, QByteArray>> messages;
        messages.reserve(copies.size());
        for (const auto& [address, messageId] : copies) {
            messages.append({address, message.encodeFor(address, messageId)});
        }
        return queueEncoded(messages);
    }
};

} // namespace tavmesh::server
