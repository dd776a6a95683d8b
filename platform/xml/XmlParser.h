#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

namespace tavmesh::platform {

// What an event-driven XML parse reports, in document order.
class XmlParserDelegate {
public:
    virtual ~XmlParserDelegate() = default;
    virtual void startElement(const QString& name, const QMap<QString, QString>& attributes) = 0;
    // Character data may arrive in several pieces for one text node.
    virtual void characters(const QString& text) = 0;
    virtual void endElement(const QString& name) = 0;
};

// Event-driven XML parser over expat, used by every XML reader of the system. Documents come from
// peers, and none of the system's forms has a document type: a document type declaration fails the
// parse at once, before any entity it defines is expanded. External entities are never loaded and
// expat's entity-amplification limits stay on besides. One parser parses one document, on the
// calling thread.
class XmlParser {
public:
    explicit XmlParser(XmlParserDelegate& delegate);
    XmlParser(const XmlParser&) = delete;
    XmlParser& operator=(const XmlParser&) = delete;

    // Parses a whole document; false on a syntax error, a document type declaration, or when a
    // callback called abort().
    bool parse(const QByteArray& document);
    QString errorDescription() const { return error_; }
    // From inside a callback: stop the parse; parse() then answers false.
    void abort();

private:
    friend struct XmlParserCallbacks;

    XmlParserDelegate& delegate_;
    void* parser_ = nullptr;
    bool aborted_ = false;
    bool refusedDoctype_ = false;
    QString error_;
};

} // namespace tavmesh::platform
