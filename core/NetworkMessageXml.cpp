/*
 * Keeps the values of a message as texts and goes to and from XML through a
 * NetworkMessageXMLParser made for each call. A stored value is a QString or a QByteArray with the
 * UTF-8 of a text, and the getters check which one it is before converting. Raw bytes are stored
 * as Base64 text and decoded again when they are read.
 */
#include "core/NetworkMessageXml.h"

#include "core/Base64.h"
#include "core/NetworkMessageXMLParser.h"

#include <QUtf8StringView>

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
    // A null key means no key at all, while an empty one that is not null is passed on as a key.
    return storeParameter(key, key.isNull() ? Key() : Key(key), QVariant(text));
}

qsizetype NetworkMessageXml::addPayloadUtf8(const QByteArray& utf8, const QString& key) {
    // The XML writer escapes kept bytes without checking them, so invalid UTF-8 must be converted
    // before it is stored. Empty input takes the same way and is kept as an empty QString.
    if (utf8.isEmpty() || !QUtf8StringView(utf8).isValidUtf8()) {
        return addPayload(QString::fromUtf8(utf8), key);
    }
    return storeParameter(key, key.isNull() ? Key() : Key(key), QVariant(utf8));
}

qsizetype NetworkMessageXml::addPayloadRaw(const std::optional<QByteArray>& bytes, const QString& key) {
    if (!bytes.has_value()) {
        return -1;
    }
    // Base64 is plain ASCII and so passes the UTF-8 check: "abc" is kept as the bytes "YWJj".
    return addPayloadUtf8(Base64::encodeAscii(*bytes), key);
}

QVariant NetworkMessageXml::publicValue(const QVariant& stored) const {
    if (stored.typeId() == QMetaType::QByteArray) {
        return QVariant(QString::fromUtf8(stored.toByteArray()));
    }
    return stored;
}

std::optional<QString> NetworkMessageXml::getPayloadWithIndex(qsizetype index) const {
    const auto value = parameterAt(index);
    if (!value) {
        return std::nullopt;
    }
    return publicValue(*value).toString();
}

std::optional<QByteArray> NetworkMessageXml::getPayloadRawWithIndex(qsizetype index) const {
    const auto value = parameterAt(index);
    if (!value) {
        return std::nullopt;
    }
    const auto bytes = value->typeId() == QMetaType::QByteArray ? Base64::decodeText(value->toByteArray())
                                                                 : Base64::decode(value->toString());
    // Nothing is answered only for an index without a value.
    return bytes.value_or(QByteArray(""));
}

std::optional<QByteArray> NetworkMessageXml::getPayloadUtf8WithIndex(qsizetype index) const {
    const auto value = parameterAt(index);
    if (!value) {
        return std::nullopt;
    }
    return value->typeId() == QMetaType::QByteArray ? value->toByteArray() : value->toString().toUtf8();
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
    // Takes the values as they are kept, not through the text getters, so large texts stay UTF-8
    // bytes.
    setParameters(read->storedParameters(), read->messageKeyIndex());
    return true;
}

std::optional<QString> NetworkMessageXml::getString() const {
    NetworkMessageXMLParser writer;
    // networkMessageToXML() appends to its object's buffer, so a reused writer would return the
    // earlier text as well.
    return writer.networkMessageToXML(*this);
}

} // namespace tavmesh
