#include "core/NetworkMessageXMLParser.h"

#include "core/Extensions.h"

namespace tavmesh {

namespace {

constexpr auto kLoadFunction = "-[NetworkMessageXMLParser loadNetworkMessageFromXML:]";
constexpr auto kParseErrorFunction = "-[NetworkMessageXMLParser parser:parseErrorOccurred:]";

constexpr int kNoQuote = -1;
constexpr int kDoubleQuote = 34;

// Element names as the parser hands them over (UTF-8), so that matching converts nothing.
constexpr QUtf8StringView kNetworkMessage = "NetworkMessage";
constexpr QUtf8StringView kId = "id";
constexpr QUtf8StringView kType = "type";
constexpr QUtf8StringView kOperation = "operation";
constexpr QUtf8StringView kSenderId = "senderId";
constexpr QUtf8StringView kDestinationId = "destinationId";
constexpr QUtf8StringView kMsgElement = "msgElement";
constexpr QUtf8StringView kKeyAttribute = "key";

// Appends "<name>text</name>" and a line feed.
void appendElement(QString& out, QLatin1StringView name, const QString& text) {
    out += QLatin1Char('<');
    out += name;
    out += QLatin1Char('>');
    out += text;
    out += QLatin1StringView("</");
    out += name;
    out += QLatin1StringView(">\n");
}

} // namespace

NetworkMessageXMLParser::NetworkMessageXMLParser()
    : LoggableObject(QStringLiteral("NetworkMessageXMLParser")), buffer_(QStringLiteral("")) {}

QString NetworkMessageXMLParser::networkMessageToXML(const NetworkMessage& message) {
    const QList<NetworkMessage::Key> keys = message.messageKeyIndex();
    buffer_.reserve(buffer_.size() + 160 + keys.size() * 48);
    buffer_ += QLatin1StringView("<NetworkMessage>\n");
    // Header texts and keys are escaped too: reply ids come from peers, and a "<" or "&" in them
    // would otherwise change the structure of the message.
    appendElement(buffer_, QLatin1StringView("id"),
                  Extensions::writeEscapedWithQuote(message.msgID(), kNoQuote));
    appendElement(buffer_, QLatin1StringView("type"),
                  Extensions::writeEscapedWithQuote(message.msgType(), kNoQuote));
    appendElement(buffer_, QLatin1StringView("operation"),
                  Extensions::writeEscapedWithQuote(message.msgOperation(), kNoQuote));
    appendElement(buffer_, QLatin1StringView("senderId"),
                  Extensions::writeEscapedWithQuote(message.senderId(), kNoQuote));
    appendElement(buffer_, QLatin1StringView("destinationId"),
                  Extensions::writeEscapedWithQuote(message.destinationId(), kNoQuote));
    for (qsizetype i = 0; i < keys.size(); ++i) {
        const NetworkMessage::Key& key = keys.at(i);
        if (key.has_value()) {
            buffer_ += QLatin1StringView("<msgElement key=\"");
            buffer_ += Extensions::writeEscapedWithQuote(*key, kDoubleQuote);
            buffer_ += QLatin1StringView("\">");
        } else {
            buffer_ += QLatin1StringView("<msgElement>");
        }
        buffer_ +=
            Extensions::writeEscapedWithQuote(message.getPayloadWithIndex(i).value_or(QString()), kNoQuote);
        buffer_ += QLatin1StringView("</msgElement>\n");
    }
    buffer_ += QLatin1StringView("</NetworkMessage>\n");
    return buffer_;
}

std::shared_ptr<NetworkMessageXml>
NetworkMessageXMLParser::loadNetworkMessageFromXML(const QByteArray& data) {
    if (data.isNull()) {
        log()->debugMessage(QStringLiteral("Error trying to parse NULL message"), kLoadFunction);
        return nullptr;
    }
    platform::XmlParser parser(*this);
    parser_ = &parser;
    isNetworkMessage_ = false;
    msg_.reset();
    dropCurrentText();
    attributeParm_.reset();
    const bool ok = parser.parse(data);
    parser_ = nullptr;
    if (!ok) {
        parseErrorOccurred(parser.errorDescription());
        // Bodies can hold session ids and passwords: only their size is logged.
        log()->debugMessage(QStringLiteral("Error parsing message %1").arg(data.size()), kLoadFunction);
        log()->debugMessage(QStringLiteral("Error parsing message"), kLoadFunction);
        msg_.reset();
        return nullptr;
    }
    return std::exchange(msg_, nullptr);
}

void NetworkMessageXMLParser::startElement(QUtf8StringView name, const platform::XmlAttributes& attributes) {
    if (name == kNetworkMessage) {
        isNetworkMessage_ = true;
        msg_ = std::make_shared<NetworkMessageXml>();
    } else if (name == kMsgElement) {
        const std::optional<QUtf8StringView> key = attributes.value(kKeyAttribute);
        if (!key) {
            attributeParm_.reset();
        } else {
            const QString text = key->toString();
            attributeParm_ = text.isNull() ? QStringLiteral("") : text;
        }
    }
}

void NetworkMessageXMLParser::characters(QUtf8StringView text) {
    currentText_.append(text.data(), size_t(text.size()));
    hasText_ = true;
}

QString NetworkMessageXMLParser::takeCurrentText() {
    QString text;
    if (hasText_) {
        text = platform::XmlParser::trimmedText(
            QByteArrayView(currentText_.data(), qsizetype(currentText_.size())));
    }
    dropCurrentText();
    return text;
}

void NetworkMessageXMLParser::dropCurrentText() {
    currentText_.clear();
    hasText_ = false;
}

void NetworkMessageXMLParser::endElement(QUtf8StringView name) {
    if (!isNetworkMessage_ || !msg_) {
        dropCurrentText();
        return;
    }
    if (name == kId) {
        msg_->setMsgID(takeCurrentText());
    } else if (name == kType) {
        msg_->setMsgType(takeCurrentText());
    } else if (name == kOperation) {
        msg_->setMsgOperation(takeCurrentText());
    } else if (name == kSenderId) {
        msg_->setSenderId(takeCurrentText());
    } else if (name == kDestinationId) {
        msg_->setDestinationId(takeCurrentText());
    } else if (name == kMsgElement) {
        msg_->addPayload(takeCurrentText(), attributeParm_.value_or(QString()));
    } else {
        // Text of elements that are not read is never converted.
        dropCurrentText();
    }
}

void NetworkMessageXMLParser::parseErrorOccurred(const QString& description) {
    log()->debugMessage(QStringLiteral("Parsing error %1").arg(description), kParseErrorFunction);
}

} // namespace tavmesh
