/*
 * Runs a whole document through expat and passes its elements, text and CDATA on to a delegate as
 * views. parse() builds a new expat parser for the call, registers the static callbacks with the
 * XmlParser itself as their user data, and returns once expat is done. A callback that stops the
 * parse first sets a flag saying why, and parse() reads the flags afterwards to choose the error
 * text. XmlAttributes walks expat's own list in place, so it must not outlive the start callback.
 */
#include "platform/xml/XmlParser.h"

// Debian builds expat with DTD support; the amplification limits are declared only then.
#ifndef XML_DTD
#define XML_DTD
#endif
#include <climits>
#include <expat.h>
#include <memory>

namespace tavmesh::platform {

namespace {

// Entities may expand a document at most this many times before expat refuses it.
constexpr float kMaxAmplification = 100.0f;
// In bytes (1 MiB): expat applies the amplification factor only once it has processed this much,
// so a small document with a high ratio still passes.
constexpr unsigned long long kAmplificationThreshold = 1024 * 1024;

// Lets unique_ptr free the expat parser on every way out of parse(), the early error returns
// included.
struct ParserFree {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

} // namespace

// Names stand at the even indexes and the closing null does too, so stepping by pairs cannot miss
// it: for a="1" b="2" the indexes 0, 2 and 4 are looked at and the answer is 2. The list is walked
// anew at each call.
qsizetype XmlAttributes::size() const {
    qsizetype count = 0;
    while (list_[2 * count] != nullptr) {
        ++count;
    }
    return count;
}

// An attribute written with an empty value answers an empty view, which is distinct from the
// nullopt of a missing one.
std::optional<QUtf8StringView> XmlAttributes::value(QUtf8StringView name) const {
    for (qsizetype i = 0; list_[2 * i] != nullptr; ++i) {
        if (nameAt(i) == name) {
            return valueAt(i);
        }
    }
    return std::nullopt;
}

// expat hands over UTF-8 (XML_Char is char): the delegate gets views of it as they are.
static_assert(sizeof(XML_Char) == sizeof(char), "expat built for UTF-8");

// expat takes plain C function pointers, so these are static and get the XmlParser back from the
// user data pointer; parse() must set that before parsing starts.
struct XmlParserCallbacks {
    static void onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
        static_cast<XmlParser*>(data)->delegate_.startElement(QUtf8StringView(name),
                                                              XmlAttributes(attributes));
    }
    static void onEnd(void* data, const XML_Char* name) {
        static_cast<XmlParser*>(data)->delegate_.endElement(QUtf8StringView(name));
    }
    // The text is not null-terminated, so the length has to go with it.
    static void onText(void* data, const XML_Char* text, int length) {
        auto* self = static_cast<XmlParser*>(data);
        if (self->inCdata_) {
            self->delegate_.cdata(QUtf8StringView(text, length));
        } else {
            self->delegate_.characters(QUtf8StringView(text, length));
        }
    }
    // No document of this system has a document type; one in a peer's text can only define entities.
    static void onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        auto* self = static_cast<XmlParser*>(data);
        // Set before stopping, because expat reports this stop and one made by abort() with the
        // same error code.
        self->refusedDoctype_ = true;
        XML_StopParser(static_cast<XML_Parser>(self->parser_), XML_FALSE);
    }
    static void onCdataStart(void* data) { static_cast<XmlParser*>(data)->inCdata_ = true; }
    static void onCdataEnd(void* data) { static_cast<XmlParser*>(data)->inCdata_ = false; }
    // Refuses every external entity and external DTD subset.
    static int onExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                                const XML_Char*) {
        // This is zero, which expat takes as a failed entity and turns into a parse error.
        return XML_STATUS_ERROR;
    }
};

XmlParser::XmlParser(XmlParserDelegate& delegate) : delegate_(delegate) {}

QString XmlParser::trimmedText(QByteArrayView utf8) {
    // The blanks of XML layout go before converting, so they are never converted; the Unicode ones after.
    QString text = QString::fromUtf8(utf8.trimmed()).trimmed();
    // Callers may rely on isNull() being false even when nothing but blanks came in.
    return text.isNull() ? QStringLiteral("") : text;
}

// parser_ is set only while XML_Parse runs; at other times just the flag is set, and the next
// parse() clears it.
void XmlParser::abort() {
    aborted_ = true;
    if (parser_ != nullptr) {
        XML_StopParser(static_cast<XML_Parser>(parser_), XML_FALSE);
    }
}

bool XmlParser::parse(const QByteArray& document) {
    aborted_ = false;
    refusedDoctype_ = false;
    inCdata_ = false;
    error_.clear();
    // XML_Parse takes its length as an int, so a larger size would be cut by the cast below.
    if (document.size() > INT_MAX) {
        error_ = QStringLiteral("document too large");
        return false;
    }
    std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
    if (!parser) {
        error_ = QStringLiteral("out of memory");
        return false;
    }
    XML_Parser p = parser.get();
    XML_SetUserData(p, this);
    XML_SetElementHandler(p, &XmlParserCallbacks::onStart, &XmlParserCallbacks::onEnd);
    XML_SetCharacterDataHandler(p, &XmlParserCallbacks::onText);
    XML_SetStartDoctypeDeclHandler(p, &XmlParserCallbacks::onDoctype);
    XML_SetCdataSectionHandler(p, &XmlParserCallbacks::onCdataStart, &XmlParserCallbacks::onCdataEnd);
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetExternalEntityRefHandler(p, &XmlParserCallbacks::onExternalEntity);
    XML_SetBillionLaughsAttackProtectionMaximumAmplification(p, kMaxAmplification);
    XML_SetBillionLaughsAttackProtectionActivationThreshold(p, kAmplificationThreshold);

    parser_ = p;
    const XML_Status status = XML_Parse(p, document.constData(), static_cast<int>(document.size()), XML_TRUE);
    // Cleared before the unique_ptr frees the parser, so that a later abort() does not reach a
    // dead one.
    parser_ = nullptr;
    // The flags come before the status: a stopped parse also returns an error status, and would
    // otherwise be described by expat's general text for an abort.
    if (refusedDoctype_) {
        error_ = QStringLiteral("document type declarations are refused");
        return false;
    }
    if (aborted_) {
        error_ = QStringLiteral("parsing aborted");
        return false;
    }
    if (status != XML_STATUS_OK) {
        // The parser must still be alive here, as code and position are read from it. expat counts
        // lines from 1 but columns from 0.
        error_ = QStringLiteral("%1 at line %2, column %3")
                     .arg(QString::fromUtf8(XML_ErrorString(XML_GetErrorCode(p))))
                     .arg(XML_GetCurrentLineNumber(p))
                     .arg(XML_GetCurrentColumnNumber(p));
        return false;
    }
    return true;
}

} // namespace tavmesh::platform
