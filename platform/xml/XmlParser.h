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
    // Character data of a CDATA section; a reader that does not tell them apart gets it as characters.
    virtual void cdata(const QString& text) { characters(text); }
    virtual void endElement(const QString& name) = 0;
};

// Event-driven XML parser over expat, used by every XML reader of the system. External entities and
// external DTDs are never loaded, and expat's entity-amplification limits are on, since documents come
// from peers. One parser parses one document, on the calling thread.
class XmlParser {
public:
    explicit XmlParser(XmlParserDelegate& delegate);
    XmlParser(const XmlParser&) = delete;
    XmlParser& operator=(const XmlParser&) = delete;

    // Parses a whole document; false on a syntax error or when a callback called abort().
    bool parse(const QByteArray& document);
    QString errorDescription() const { return error_; }
    // From inside a callback: stop the parse; parse() then answers false.
    void abort();

private:
    friend struct XmlParserCallbacks;

    XmlParserDelegate& delegate_;
    void* parser_ = nullptr;
    bool aborted_ = false;
    bool inCdata_ = false;
    QString error_;
};

} // namespace tavmesh::platform
