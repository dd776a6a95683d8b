#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>
#include <memory>
#include <optional>

namespace tavmesh {
class NetworkMessage;
}

namespace tavmesh::server {

enum class MessageForm { Xml, Binary };

// Decodes request bodies in whichever form they come and encodes replies in the same form,
// with the client's own codec classes.
class MessageCodec {
public:
    // The binary form starts with 0x10 0x11; anything else is read as XML.
    static MessageForm formOf(const QByteArray& body);
    static std::shared_ptr<NetworkMessage> create(MessageForm form);
    // Null when the body does not decode.
    static std::shared_ptr<NetworkMessage> decode(const QByteArray& body);
    // Nothing when the reply does not fit its form.
    static std::optional<QByteArray> encode(NetworkMessage& message);
    // At most the size of the encoded message in either form, without encoding it: the bytes of its
    // parameters' values (each character at least one byte).
    static qint64 minimumEncodedSize(const NetworkMessage& message);
    // The texts of an XML body that stand whole between the end of one tag and the start of the
    // next and are made only of a token's characters (letters, digits, "-", "_", "."), at most
    // maxLength long, as they stand, untrimmed; at most kMaxTokenTexts of them. The reader trims
    // every text: a token that must come in one spelling (a session id) is looked up here.
    static constexpr int kMaxTokenTexts = 1024;
    static QSet<QString> xmlTokenTexts(const QByteArray& body, qsizetype maxLength);
    // The size of the binary message at the start of bytes, walking its fields; nothing while it is
    // incomplete or when bytes do not start with the binary form.
    static std::optional<qsizetype> binaryMessageSize(const QByteArray& bytes);
};

} // namespace tavmesh::server
