#include "core/NetworkMessageXMLParser.h"

#include "core/Extensions.h"
#include "platform/xml/ByteScan.h"
#include "platform/xml/XmlLayoutReader.h"

#include <QStringEncoder>
#include <climits>
#include <optional>
#include <string>

namespace tavmesh {

namespace {

constexpr auto kLoadFunction = "-[NetworkMessageXMLParser loadNetworkMessageFromXML:]";
constexpr auto kParseErrorFunction = "-[NetworkMessageXMLParser parser:parseErrorOccurred:]";

constexpr int kNoQuote = -1;
constexpr int kDoubleQuote = 34;
// The largest escaping buffer a thread keeps between messages: room for a relayed block and more.
constexpr size_t kKeptEscapeBuffer = 1 << 20;
// Texts of this size and more that the own-layout reader reads are kept as their bytes.
constexpr qsizetype kKeptAsBytes = 1024;

// Element names as the parser hands them over (UTF-8), so that matching converts nothing.
constexpr QUtf8StringView kNetworkMessage = "NetworkMessage";
constexpr QUtf8StringView kId = "id";
constexpr QUtf8StringView kType = "type";
constexpr QUtf8StringView kOperation = "operation";
constexpr QUtf8StringView kSenderId = "senderId";
constexpr QUtf8StringView kDestinationId = "destinationId";
constexpr QUtf8StringView kMsgElement = "msgElement";
constexpr QUtf8StringView kKeyAttribute = "key";
// The header elements in the order they are written.
constexpr QUtf8StringView kHeaderNames[] = {kId, kType, kOperation, kSenderId, kDestinationId};

QByteArrayView bytesOf(QUtf8StringView name) {
    return QByteArrayView(name.data(), name.size());
}

using platform::ByteScan;

// What escaping may change, all ASCII, so never a byte of a longer UTF-8 sequence: tab, line feed and
// carriage return among the controls below 14, "&" and "'" (38, 39), "<" and ">" (60, 62), and the
// quote. The other controls are let through to the escaping too, which writes them as they are.
constexpr auto isXmlSpecial = [](auto c) {
    return (c < 14) | ((c & 0xFE) == '&') | ((c & 0xFD) == '<') | (c == '"');
};

constexpr ByteScan::NibbleSets kXmlSpecialSets = ByteScan::nibbleSetsOf(isXmlSpecial);
static_assert(kXmlSpecialSets.exact);

// The UTF-8 of a text, appended without a temporary: UTF-8 takes at most three bytes for each UTF-16
// unit, and `out` was reserved for that.
void appendUtf8(QByteArray& out, QStringView text) {
    const qsizetype at = out.size();
    out.resize(at + 3 * text.size());
    QStringEncoder encoder(QStringEncoder::Utf8);
    const char* end = encoder.appendToBuffer(out.data() + at, text);
    out.truncate(end - out.constData());
}

// The reference that stands for the byte in a text quoted with `quote` (kNoQuote for element text);
// empty when the byte stands for itself.
QByteArrayView referenceFor(char c, int quote) {
    switch (c) {
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '&':
        return "&amp;";
    case '\r':
        return "&#13;";
    case '\t':
        return quote == kNoQuote ? QByteArrayView() : QByteArrayView("&#9;");
    case '\n':
        return quote == kNoQuote ? QByteArrayView() : QByteArrayView("&#10;");
    case '"':
        return quote == kDoubleQuote ? QByteArrayView("&quot;") : QByteArrayView();
    case '\'':
        return quote == '\'' ? QByteArrayView("&apos;") : QByteArrayView();
    default:
        return {};
    }
}

// Appends UTF-8 text escaped. Its specials are all ASCII, so its plain runs are copied whole.
void appendEscapedUtf8(QByteArray& out, QByteArrayView text, int quote) {
    const char* bytes = text.data();
    const qsizetype n = text.size();
    for (qsizetype from = 0; from < n;) {
        const qsizetype next = ByteScan::findInSet(bytes, from, n, isXmlSpecial, kXmlSpecialSets);
        out.append(bytes + from, next - from);
        if (next == n) {
            break;
        }
        const QByteArrayView reference = referenceFor(bytes[next], quote);
        if (reference.isEmpty()) {
            out += bytes[next];
        } else {
            out += reference;
        }
        from = next + 1;
    }
}

// The escaped text as UTF-8. Most texts need no escaping: they are converted at once and their
// bytes checked afterwards, which is cheaper than checking their UTF-16 units first. Those that do
// are escaped on their UTF-8 bytes.
void appendEscaped(QByteArray& out, const QString& text, int quote) {
    const qsizetype at = out.size();
    appendUtf8(out, text);
    qsizetype special = ByteScan::findInSet(out.constData(), at, out.size(), isXmlSpecial, kXmlSpecialSets);
    if (special == out.size()) {
        return;
    }
    // The rest from the first special on, kept aside in a buffer of the thread that stays allocated.
    thread_local std::string rest;
    rest.assign(out.constData() + special, size_t(out.size() - special));
    out.truncate(special);
    appendEscapedUtf8(out, QByteArrayView(rest.data(), qsizetype(rest.size())), quote);
    if (rest.capacity() > kKeptEscapeBuffer) {
        rest = std::string();
    }
}

// A value as the message keeps it: a text, or the UTF-8 bytes of one.
void appendEscapedValue(QByteArray& out, const QVariant& value, int quote) {
    if (value.typeId() == QMetaType::QByteArray) {
        appendEscapedUtf8(out, value.toByteArray(), quote);
    } else {
        appendEscaped(out, value.toString(), quote);
    }
}

// Room for a kept value written without escapes: its UTF-8 takes at most three bytes for each UTF-16
// unit, bytes as they are (and a few references).
qsizetype roomFor(const QVariant& value) {
    if (value.typeId() == QMetaType::QByteArray) {
        const qsizetype size = value.toByteArray().size();
        return size + size / 64 + 64;
    }
    return 3 * value.toString().size();
}

// Appends "<name>text</name>" and a line feed.
void appendElement(QByteArray& out, QUtf8StringView name, const QString& text) {
    out += '<';
    out += bytesOf(name);
    out += '>';
    appendEscaped(out, text, kNoQuote);
    out += "</";
    out += bytesOf(name);
    out += ">\n";
}

// Reads exactly the layout networkMessageToUtf8 writes (its last line feed may be missing), as long
// as every key in it is plain and every text is ASCII with at most tabs, line feeds and the writer's
// own references in it: such a document
// means nothing more to an XML parser than its texts, and large values (Base64, or an encoded message
// carried as a text) are then read at the speed of memory. Anything else is left to the XML parser,
// which reads these documents alike (tested side by side).
class OwnLayoutReader {
public:
    explicit OwnLayoutReader(QByteArrayView data) : in_(data) {}

    std::shared_ptr<NetworkMessageXml> read() {
        if (!in_.literal("<NetworkMessage>\n")) {
            return nullptr;
        }
        QString header[std::size(kHeaderNames)];
        for (std::size_t i = 0; i < std::size(kHeaderNames); ++i) {
            const QByteArrayView name = bytesOf(kHeaderNames[i]);
            const auto text =
                in_.literal("<") && in_.literal(name) && in_.literal(">") ? in_.elementText() : std::nullopt;
            if (!text || !in_.literal("</") || !in_.literal(name) || !in_.literal(">\n")) {
                return nullptr;
            }
            header[i] = platform::XmlLayoutReader::trimmedText(*text);
        }
        auto message =
            std::make_shared<NetworkMessageXml>(header[0], header[2], header[1], header[3], header[4]);
        while (in_.literal("<msgElement")) {
            QString key;
            if (in_.literal(" key=\"")) {
                const auto text = in_.plainText('"');
                if (!text || !in_.literal("\">")) {
                    return nullptr;
                }
                key = QString::fromLatin1(*text);
                if (key.isNull()) {
                    key = QStringLiteral("");
                }
            } else if (!in_.literal(">")) {
                return nullptr;
            }
            const auto text = in_.elementText();
            if (!text || !in_.literal("</msgElement>\n")) {
                return nullptr;
            }
            if (text->size() >= kKeptAsBytes) {
                // All ASCII here, so trimming the bytes trims the text.
                message->addPayloadUtf8(text->trimmed().toByteArray(), key);
            } else {
                message->addPayload(platform::XmlLayoutReader::trimmedText(*text), key);
            }
        }
        // The last line feed may be gone: a message carried as a text loses it to trimming.
        const bool closed = in_.literal("</NetworkMessage>") && (in_.literal("\n") || in_.atEnd());
        return closed && in_.atEnd() ? message : nullptr;
    }

private:
    platform::XmlLayoutReader in_;
};

// A parser is made for each message read or written, on every thread: the logger is looked up
// once rather than under the loggers' lock each time.
const std::shared_ptr<TavLogger>& classLog() {
    static const std::shared_ptr<TavLogger> log = TavLogger::getLogFor(QStringLiteral("NetworkMessageXMLParser"));
    return log;
}

} // namespace

NetworkMessageXMLParser::NetworkMessageXMLParser() : LoggableObject(classLog()), buffer_(QStringLiteral("")) {}

QString NetworkMessageXMLParser::networkMessageToXML(const NetworkMessage& message) {
    buffer_ += QString::fromUtf8(networkMessageToUtf8(message));
    return buffer_;
}

QByteArray NetworkMessageXMLParser::networkMessageToUtf8(const NetworkMessage& message) {
    const QString header[] = {message.msgID(), message.msgType(), message.msgOperation(), message.senderId(),
                              message.destinationId()};
    const QList<NetworkMessage::Key> keys = message.messageKeyIndex();
    const auto* xml = dynamic_cast<const NetworkMessageXml*>(&message);
    QVariantList values;
    values.reserve(keys.size());
    // Room for the worst case of every text without escapes, so that a large value is written once,
    // never moved.
    qsizetype room = 160 + keys.size() * 48;
    for (const QString& text : header) {
        room += 3 * text.size();
    }
    for (qsizetype i = 0; i < keys.size(); ++i) {
        values.append(xml ? xml->storedValueAt(i).value_or(QVariant(QString()))
                          : QVariant(message.getPayloadWithIndex(i).value_or(QString())));
        room += roomFor(values.last()) + 3 * (keys.at(i) ? keys.at(i)->size() : 0);
    }
    QByteArray out;
    out.reserve(room);
    out += "<NetworkMessage>\n";
    // Header texts and keys are escaped too: reply ids come from peers, and a "<" or "&" in them
    // would otherwise change the structure of the message.
    for (std::size_t i = 0; i < std::size(kHeaderNames); ++i) {
        appendElement(out, kHeaderNames[i], header[i]);
    }
    for (qsizetype i = 0; i < keys.size(); ++i) {
        const NetworkMessage::Key& key = keys.at(i);
        if (key.has_value()) {
            out += "<msgElement key=\"";
            appendEscaped(out, *key, kDoubleQuote);
            out += "\">";
        } else {
            out += "<msgElement>";
        }
        appendEscapedValue(out, values.at(i), kNoQuote);
        out += "</msgElement>\n";
    }
    out += "</NetworkMessage>\n";
    return out;
}

std::shared_ptr<NetworkMessageXml>
NetworkMessageXMLParser::loadNetworkMessageFromXML(const QByteArray& data) {
    if (data.isNull()) {
        log()->debugMessage(QStringLiteral("Error trying to parse NULL message"), kLoadFunction);
        return nullptr;
    }
    if (data.size() <= INT_MAX) {
        if (auto message = OwnLayoutReader(data).read()) {
            return message;
        }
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
