#pragma once

#include "discovery/ResourceDescription.h"
#include "platform/xml/XmlParser.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>
#include <string>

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

    void startElement(QUtf8StringView name, const platform::XmlAttributes& attributes) override;
    void characters(QUtf8StringView text) override;
    void endElement(QUtf8StringView name) override;

private:
    void reset();
    // loadAll through the XML parser, after a reset.
    std::optional<ResourceDescriptionList> parseAll(const QByteArray& xml);

    platform::XmlParser* parser = nullptr;
    // The UTF-8 text of the element under way; none pending while collecting is false.
    std::string currentString;
    bool collecting = false;
    bool isResourceDescription = false;
    bool isResourceParam = false;
    std::shared_ptr<ResourceDescription> desc;
    ResourceDescriptionList descsResult;
    std::shared_ptr<ResourceParam> param;
    ResourceParamList params;
};

} // namespace tavmesh
