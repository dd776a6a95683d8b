#pragma once

#include "platform/xml/XmlParser.h"

#include <QByteArray>
#include <QString>

namespace tavmesh {

class AnyXMLImport;
class PartnershipManager;

// The parser of one import. Its events go to the importer that holds control, which hands control
// to the importer of a nested object and gets it back at that object's end. Text of CDATA sections
// is not passed on; nothing is passed on once the parse is aborted.
class ImportParser : private platform::XmlParserDelegate {
public:
    explicit ImportParser(PartnershipManager& manager);
    ImportParser(const ImportParser&) = delete;
    ImportParser& operator=(const ImportParser&) = delete;

    // False when the text is not well formed or an importer aborted.
    bool parse(const QByteArray& document);
    // Whether the text is well formed, without handing anything to an importer.
    static bool isWellFormed(const QByteArray& document);

    void setDelegate(AnyXMLImport* importer) { delegate_ = importer; }
    AnyXMLImport* delegate() const { return delegate_; }
    void abortParsing();
    PartnershipManager& manager() const { return manager_; }

private:
    void startElement(QUtf8StringView name, const platform::XmlAttributes& attributes) override;
    void characters(QUtf8StringView text) override;
    void cdata(QUtf8StringView) override {}
    void endElement(QUtf8StringView name) override;

    PartnershipManager& manager_;
    platform::XmlParser parser_;
    AnyXMLImport* delegate_ = nullptr;
    bool aborted_ = false;
};

} // namespace tavmesh
