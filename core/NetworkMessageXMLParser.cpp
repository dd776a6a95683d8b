#include "core/NetworkMessageXMLParser.h"

#include "core/Extensions.h"

namespace tavmesh {

namespace {

constexpr auto kLoadFunction = "-[NetworkMessageXMLParser loadNetworkMessageFromXML:]";
constexpr auto kParseErrorFunction = "-[NetworkMessageXMLParser parser:parseErrorOccurred:]";

constexpr int kNoQuote = -1;
constexpr int kDoubleQuote = 34;

const QString kNetworkMessage = QStringLiteral("NetworkMessage");
const QString kId = QStringLiteral("id");
const QString kType = QStringLiteral("type");
const QString kOperation = QStringLiteral("operation");
const QString kSenderId = QStringLiteral("senderId");
const QString kDestinationId = QStringLiteral("destinationId");
const QString kMsgElement = QStringLiteral("msgElement");
const QString kKeyAttribute = QStringLiteral("key");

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
    currentString_ = QString();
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

void NetworkMessageXMLParser::startElement(const QString& name, const QMap<QString, QString>& attributes) {
    if (name == kNetworkMessage) {
        isNetworkMessage_ = true;
        msg_ = std::make_shared<NetworkMessageXml>();
    } else if (name == kMsgElement) {
        const auto it = attributes.constFind(kKeyAttribute);
        if (it == attributes.constEnd()) {
            attributeParm_.reset();
        } else {
            attributeParm_ = it->isNull() ? QStringLiteral("") : *it;
        }
    }
}

void NetworkMessageXMLParser::characters(const QString& text) {
    if (currentString_.isNull()) {
        currentString_ = QStringLiteral("");
    }
    currentString_ += text;
}

void NetworkMessageXMLParser::endElement(const QString& name) {
    const QString text = currentString_.trimmed();
    currentString_ = QString();
    if (!isNetworkMessage_ || !msg_) {
        return;
    }
    if (name == kId) {
        msg_->setMsgID(text);
    } else if (name == kType) {
        msg_->setMsgType(text);
    } else if (name == kOperation) {
        msg_->setMsgOperation(text);
    } else if (name == kSenderId) {
        msg_->setSenderId(text);
    } else if (name == kDestinationId) {
        msg_->setDestinationId(text);
    } else if (name == kMsgElement) {
        msg_->addPayload(text, attributeParm_.value_or(QString()));
    }
}

void NetworkMessageXMLParser::parseErrorOccurred(const QString& description) {
    log()->debugMessage(QStringLiteral("Parsing error %1").arg(description), kParseErrorFunction);
}

} // namespace tavmesh
