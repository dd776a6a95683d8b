#pragma once

#include "core/NetworkMessage.h"

namespace tavmesh {

// The XML form of a message, used everywhere except on the streaming path. Values are texts; raw
// bytes travel as their Base64 text.
class NetworkMessageXml : public NetworkMessage {
public:
    using NetworkMessage::addPayload;
    using NetworkMessage::addPayloadRaw;
    using NetworkMessage::NetworkMessage;

    // Nothing when the bytes are not a message.
    static std::shared_ptr<NetworkMessageXml> create(const QByteArray& data);
    std::shared_ptr<NetworkMessage> makeEmpty() const override;

    // A value under a key that is there already replaces it; values without key are appended. A null
    // value is stored as the empty text.
    qsizetype addPayload(const QString& value, const QString& key) override;
    // -1 for absent bytes.
    qsizetype addPayloadRaw(const std::optional<QByteArray>& bytes, const QString& key) override;
    std::optional<QString> getPayloadWithIndex(qsizetype index) const override;
    // Empty bytes when the text at the index is not Base64 text.
    std::optional<QByteArray> getPayloadRawWithIndex(qsizetype index) const override;
    QByteArray encode() const override;
    // On failure the message is left as it was.
    bool decode(const QByteArray& data) override;
    std::optional<QString> getString() const override;
};

} // namespace tavmesh
