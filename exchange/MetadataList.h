#pragma once

#include "core/LoggableObject.h"
#include "platform/xml/XmlParser.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <memory>
#include <mutex>

namespace tavmesh {

// Named lists of texts that an offer of a file may carry, with their XML text:
//   <MetadataList> then per key <metadata>, <key>k</key>, <values>, one <value>v</value> per value,
//   </values>, </metadata>, and last </MetadataList>, each on a line of its own.
// Keys are written in their sorted order. Safe to share between threads.
class MetadataList : public LoggableObject, private platform::XmlParserDelegate {
public:
    using Dictionary = QMap<QString, QStringList>;

    MetadataList();
    explicit MetadataList(const Dictionary& metadata);
    // Nothing when the text is absent or not well-formed; a text whose root is not "MetadataList"
    // gives an empty list.
    static std::shared_ptr<MetadataList> createWithXML(const QString& xml);

    // Stores the texts under the key, replacing its earlier list. False, storing nothing, for an empty
    // list or one that holds anything but texts.
    bool setValue(const QVariantList& values, const QString& key);
    QString xml() const;
    Dictionary metadata() const;
    std::shared_ptr<MetadataList> copy() const;

private:
    bool parse(const QString& text);
    void startElement(QUtf8StringView name, const platform::XmlAttributes& attributes) override;
    void characters(QUtf8StringView text) override;
    void endElement(QUtf8StringView name) override;

    mutable std::mutex mutex_;
    Dictionary metadata_;

    // State of a parse, used only by parse() on its thread. The text gathered since the last end tag
    // stays UTF-8 until an element keeps it.
    QByteArray currentString_;
    bool isMetadataList_ = false;
    bool isMetadata_ = false;
    bool isValueList_ = false;
    QString parsedKey_;
    std::optional<QStringList> parsedValues_;
    QString metadataInXML_;
};

} // namespace tavmesh
