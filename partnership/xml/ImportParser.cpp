#include "partnership/xml/ImportParser.h"

#include "partnership/xml/AnyXMLImport.h"

namespace tavmesh {

namespace {

struct Nothing : platform::XmlParserDelegate {
    void startElement(const QString&, const QMap<QString, QString>&) override {}
    void characters(const QString&) override {}
    void endElement(const QString&) override {}
};

} // namespace

ImportParser::ImportParser(PartnershipManager& manager) : manager_(manager), parser_(*this) {}

bool ImportParser::parse(const QByteArray& document) {
    aborted_ = false;
    return parser_.parse(document) && !aborted_;
}

bool ImportParser::isWellFormed(const QByteArray& document) {
    Nothing nothing;
    return platform::XmlParser(nothing).parse(document);
}

void ImportParser::abortParsing() {
    aborted_ = true;
    parser_.abort();
}

void ImportParser::startElement(const QString& name, const QMap<QString, QString>&) {
    if (!aborted_ && delegate_ != nullptr) {
        delegate_->didStartElement(*this, name);
    }
}

void ImportParser::characters(const QString& text) {
    if (!aborted_ && delegate_ != nullptr) {
        delegate_->foundCharacters(*this, text);
    }
}

void ImportParser::endElement(const QString& name) {
    if (!aborted_ && delegate_ != nullptr) {
        delegate_->didEndElement(*this, name);
    }
}

} // namespace tavmesh
