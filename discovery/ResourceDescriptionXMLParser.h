#pragma once

#include "discovery/ResourceDescription.h"
#include "platform/xml/XmlParser.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

namespace tavmesh {

// Reader of "ResDescr" texts. Lenient: unknown elements and text outside a description are
// ignored, missing elements keep the empty defaults. One object serves one load at a time;
// every load starts from a clean state.
class ResourceDescriptionXMLParser : public platform::XmlParserDelegate {
public:
    // Longest text a load accepts; a longer one is refused unread.
    static constexpr qsizetype kMaxXmlBytes = 16 * 1024 * 1024;

    ResourceDescriptionXMLParser() = default;

    // Every description completed, in document order, or nothing when the text is not
    // well-formed (or longer than kMaxXmlBytes).
    std::optional<ResourceDescriptionList> loadAllResourceDescriptionFromXML(const QByteArray& xml);
    // The first description of the above, or null.
    std::shared_ptr<ResourceDescription> loadResourceDescriptionFromXML(const QByteArray& xml);

    void startElement(const QString& name, const QMap<QString, QString>& attributes) override;
    void characters(const QString& text) override;
    void endElement(const QString& name) override;

private:
    void reset();
    static qint32 leadingInteger(const QString& text);

    platform::XmlParser* parser = nullptr;
    // Null while no character data is pending.
    QString currentString;
    bool isResourceDescription = false;
    bool isResourceParam = false;
    std::shared_ptr<ResourceDescription> desc;
    ResourceDescriptionList descsResult;
    std::shared_ptr<ResourceParam> param;
    ResourceParamList params;
};

} // namespace tavmesh
