#include "core/NetworkMessageXml.h"

#include "core/Base64.h"
#include "core/NetworkMessageXMLParser.h"

namespace tavmesh {

std::shared_ptr<NetworkMessageXml> NetworkMessageXml::create(const QByteArray& data) {
    // The reader's message is the decoded one: no need to copy it into another.
    NetworkMessageXMLParser parser;
    return parser.loadNetworkMessageFromXML(data);
}

std::shared_ptr<NetworkMessage> NetworkMessageXml::makeEmpty() const {
    return std::make_shared<NetworkMessageXml>();
}

qsizetype NetworkMessageXml::addPayload(const QString& value, const QString& key) {
    const QString text = value.isNull() ? QStringLiteral("") : value;
    return storeParameter(key, key.isNull() ? Key() : Key(key), QVariant(text));
}

qsizetype NetworkMessageXml::addPayloadRaw(const std::optional<QByteArray>& bytes, const QString& key) {
    if (!bytes.has_value()) {
        return -1;
    }
    return addPayload(Base64::encode(*bytes), key);
}

std::optional<QString> NetworkMessageXml::getPayloadWithIndex(qsizetype index) const {
    const auto value = parameterAt(index);
    if (!value) {
        return std::nullopt;
    }
    return value->toString();
}

std::optional<QByteArray> NetworkMessageXml::getPayloadRawWithIndex(qsizetype index) const {
    const auto text = getPayloadWithIndex(index);
    if (!text) {
        return std::nullopt;
    }
    return Base64::decode(*text).value_or(QByteArray(""));
}

QByteArray NetworkMessageXml::encode() const {
    NetworkMessageXMLParser writer;
    return writer.networkMessageToUtf8(*this);
}

bool NetworkMessageXml::decode(const QByteArray& data) {
    NetworkMessageXMLParser parser;
    const auto read = parser.loadNetworkMessageFromXML(data);
    if (!read) {
        return false;
    }
    setMsgID(read->msgID());
    setMsgOperation(read->msgOperation());
    setMsgType(read->msgType());
    setSenderId(read->senderId());
    setDestinationId(read->destinationId());
    setParameters(read->messageParameters(), read->messageKeyIndex());
    return true;
}

std::optional<QString> NetworkMessageXml::getString() const {
    NetworkMessageXMLParser writer;
    return writer.networkMessageToXML(*this);
}

} // namespace tavmesh
