/*
 * Forwards the events of the XML parser to the importer that is the current delegate, which may
 * change between two events. Without a delegate the events are dropped, so one must be set before
 * parse.
 */
#include "partnership/xml/ImportParser.h"

#include "partnership/xml/AnyXMLImport.h"

namespace tavmesh {

namespace {

struct Nothing : platform::XmlParserDelegate {
    void startElement(QUtf8StringView, const platform::XmlAttributes&) override {}
    void characters(QUtf8StringView) override {}
    void endElement(QUtf8StringView) override {}
};

} // namespace

ImportParser::ImportParser(PartnershipManager& manager) : manager_(manager), parser_(*this) {}

bool ImportParser::parse(const QByteArray& document) {
    // Cleared so that an abort in an earlier run does not fail this one.
    aborted_ = false;
    return parser_.parse(document) && !aborted_;
}

bool ImportParser::isWellFormed(const QByteArray& document) {
    Nothing nothing;
    return platform::XmlParser(nothing).parse(document);
}

void ImportParser::abortParsing() {
    // The flag makes parse return false and holds back events that still arrive after the abort.
    aborted_ = true;
    parser_.abort();
}

void ImportParser::startElement(QUtf8StringView name, const platform::XmlAttributes&) {
    if (!aborted_ && delegate_ != nullptr) {
        delegate_->didStartElement(*this, name.toString());
    }
}

void ImportParser::characters(QUtf8StringView text) {
    if (!aborted_ && delegate_ != nullptr) {
        delegate_->foundCharacters(*this, QByteArrayView(text.data(), text.size()));
    }
}

void ImportParser::endElement(QUtf8StringView name) {
    if (!aborted_ && delegate_ != nullptr) {
        delegate_->didEndElement(*this, name.toString());
    }
}

} // namespace tavmesh
