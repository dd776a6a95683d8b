#pragma once

#include <QByteArray>
#include <QString>
#include <QUtf8StringView>
#include <optional>

namespace tavmesh::platform {

// The attributes of one start tag, in document order, as UTF-8 views into the parser's buffers.
class XmlAttributes {
public:
    // The parser's list: name, value, name, value, ..., then null.
    explicit XmlAttributes(const char* const* list) : list_(list) {}

    qsizetype size() const;
    QUtf8StringView nameAt(qsizetype index) const { return QUtf8StringView(list_[2 * index]); }
    QUtf8StringView valueAt(qsizetype index) const { return QUtf8StringView(list_[2 * index + 1]); }
    // The value of the named attribute; nothing when the tag has none.
    std::optional<QUtf8StringView> value(QUtf8StringView name) const;

private:
    const char* const* list_;
};

// What an event-driven XML parse reports, in document order. Names, attributes and text are views
// into the parser's own buffers, valid only during the call: nothing is copied or converted per
// event, and a delegate converts once what it keeps.
class XmlParserDelegate {
public:
    virtual ~XmlParserDelegate() = default;
    virtual void startElement(QUtf8StringView name, const XmlAttributes& attributes) = 0;
    // Character data may arrive in several pieces for one text node.
    virtual void characters(QUtf8StringView text) = 0;
    // Character data of a CDATA section; a reader that does not tell them apart gets it as characters.
    virtual void cdata(QUtf8StringView text) { characters(text); }
    virtual void endElement(QUtf8StringView name) = 0;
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

    // Gathered UTF-8 text as the readers keep it: the blanks at both ends cut (Unicode ones too),
    // converted once; the empty text, never the null one.
    static QString trimmedText(QByteArrayView utf8);

private:
    friend struct XmlParserCallbacks;

    XmlParserDelegate& delegate_;
    void* parser_ = nullptr;
    bool aborted_ = false;
    bool refusedDoctype_ = false;
    bool inCdata_ = false;
    QString error_;
};

} // namespace tavmesh::platform
