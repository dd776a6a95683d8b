#pragma once

#include "core/LoggableObject.h"
#include "core/NetworkMessageXml.h"
#include "platform/xml/XmlParser.h"

#include <memory>
#include <string>

namespace tavmesh {

// Writes a message as its XML text and reads one back. Reading depends only on the element
// structure, not on the layout; every text loses the blanks and line ends at its two ends.
// One object serves one read or one write.
class NetworkMessageXMLParser : public LoggableObject, private platform::XmlParserDelegate {
public:
    NetworkMessageXMLParser();

    // The XML text of the message, appended to this object's buffer.
    QString networkMessageToXML(const NetworkMessage& message);
    // The same text as UTF-8, written directly: the form that goes on the wire.
    QByteArray networkMessageToUtf8(const NetworkMessage& message);
    // Nothing when the bytes are not XML or hold no "NetworkMessage" element.
    std::shared_ptr<NetworkMessageXml> loadNetworkMessageFromXML(const QByteArray& data);

private:
    void startElement(QUtf8StringView name, const platform::XmlAttributes& attributes) override;
    void characters(QUtf8StringView text) override;
    void endElement(QUtf8StringView name) override;
    void parseErrorOccurred(const QString& description);
    // The text of the element that ends, trimmed, made a QString once; null when none came.
    QString takeCurrentText();
    void dropCurrentText();

    platform::XmlParser* parser_ = nullptr;
    // The UTF-8 text since the last element's end (a plain string: appending is the hot path).
    std::string currentText_;
    bool hasText_ = false;
    // The "key" attribute of the current "msgElement".
    NetworkMessage::Key attributeParm_;
    bool isNetworkMessage_ = false;
    std::shared_ptr<NetworkMessageXml> msg_;
    QString buffer_;
};

} // namespace tavmesh
