#pragma once

#include "core/NetworkMessage.h"

namespace tavmesh {

// The XML form of a message, used everywhere except on the streaming path. Values are texts; raw
// bytes travel as their Base64 text. A large text may be kept as its UTF-8 bytes (a Base64 value, an
// encoded message carried as a text), so that it is written, read and handed on without a UTF-16
// copy; callers see texts all the same.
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
    // A text given as its UTF-8 bytes, kept as they are (bytes that are not UTF-8 are converted as
    // QString::fromUtf8 converts them). Same rules as addPayload.
    qsizetype addPayloadUtf8(const QByteArray& utf8, const QString& key);
    qsizetype addPayloadUtf8(const QByteArray& utf8) { return addPayloadUtf8(utf8, QString()); }
    // -1 for absent bytes.
    qsizetype addPayloadRaw(const std::optional<QByteArray>& bytes, const QString& key) override;
    std::optional<QString> getPayloadWithIndex(qsizetype index) const override;
    // Empty bytes when the text at the index is not Base64 text.
    std::optional<QByteArray> getPayloadRawWithIndex(qsizetype index) const override;
    std::optional<QByteArray> getPayloadUtf8WithIndex(qsizetype index) const override;
    // The value as kept, for the writer: a QString, or a QByteArray holding a text's UTF-8.
    std::optional<QVariant> storedValueAt(qsizetype index) const { return parameterAt(index); }
    QByteArray encode() const override;
    // On failure the message is left as it was.
    bool decode(const QByteArray& data) override;
    std::optional<QString> getString() const override;

protected:
    QVariant publicValue(const QVariant& stored) const override;
};

} // namespace tavmesh
