#pragma once

#include "core/NetworkMessage.h"

namespace tavmesh {

// The binary form of a message, used on the streaming path: length-prefixed fields, values are bytes.
// A value without key is stored under the empty key "".
class NetworkMessageBin : public NetworkMessage {
public:
    // The layout cannot express more: the encoder refuses such a message.
    static constexpr qsizetype kMaxFieldLength = 0xFFFF;
    static constexpr qsizetype kMaxParameterCount = 0xFF;
    static constexpr char kMagic0 = 0x10;
    static constexpr char kMagic1 = 0x11;

    using NetworkMessage::addPayload;
    using NetworkMessage::addPayloadRaw;
    using NetworkMessage::NetworkMessage;

    // Nothing when decode() answers false.
    static std::shared_ptr<NetworkMessageBin> create(const QByteArray& data);
    std::shared_ptr<NetworkMessage> makeEmpty() const override;

    // The bytes of the field (2-byte big-endian length, then the bytes) that starts at offset;
    // nothing when it runs past the end.
    static std::optional<QByteArray> readField(const QByteArray& data, qsizetype offset);
    // False, and nothing appended, for a field over kMaxFieldLength.
    static bool appendField(const QByteArray& field, QByteArray& data);

    // The UTF-8 bytes of the text through addPayloadRaw().
    qsizetype addPayload(const QString& value, const QString& key) override;
    // A value under a key that is there already replaces it; -1 for absent bytes.
    qsizetype addPayloadRaw(const std::optional<QByteArray>& bytes, const QString& key) override;
    // Nothing as well when the bytes are not valid UTF-8.
    std::optional<QString> getPayloadWithIndex(qsizetype index) const override;
    std::optional<QByteArray> getPayloadRawWithIndex(qsizetype index) const override;
    // Empty bytes (logged at ERROR) for a field over kMaxFieldLength or more than kMaxParameterCount values.
    QByteArray encode() const override;
    // Adds to what the message holds: decode into a fresh or cleared message. Parameters read before
    // a truncated field stay in the message.
    bool decode(const QByteArray& data) override;
};

} // namespace tavmesh
