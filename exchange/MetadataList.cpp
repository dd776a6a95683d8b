/*
 * Holds lists of texts by key and converts them to and from XML. For reading, the object is its
 * own parser delegate: start tags set flags for the current position, character data gathers in a
 * buffer, and end tags turn that buffer into keys and values. An entry enters the map when its
 * metadata element closes. The mutex guards the map but not the parse state, which suffices
 * because only createWithXML starts a parse, on a list that no other thread has yet.
 */
#include "exchange/MetadataList.h"

#include "core/Extensions.h"

namespace tavmesh {

namespace {

constexpr auto kClassName = "MetadataList";
constexpr auto kSetValueFunction = "-[MetadataList setValue:forKey:]";
constexpr auto kParseFunction = "-[MetadataList parse:]";

constexpr auto kMetadataList = "MetadataList";
constexpr auto kMetadata = "metadata";
constexpr auto kKey = "key";
constexpr auto kValues = "values";
constexpr auto kValue = "value";

constexpr int kNoQuote = -1;

void appendTag(QString& out, const char* name, bool end) {
    out += end ? QLatin1StringView("</") : QLatin1StringView("<");
    out += QLatin1StringView(name);
    out += QLatin1StringView(">");
}

void appendLine(QString& out, const char* name, bool end) {
    appendTag(out, name, end);
    out += QLatin1Char('\n');
}

void appendElementLine(QString& out, const char* name, const QString& text) {
    appendTag(out, name, false);
    // Only the text needs escaping; the tag names are fixed constants.
    out += Extensions::writeEscapedWithQuote(text, kNoQuote);
    appendTag(out, name, true);
    out += QLatin1Char('\n');
}

} // namespace

MetadataList::MetadataList() : LoggableObject(QLatin1String(kClassName)) {}

MetadataList::MetadataList(const Dictionary& metadata) : MetadataList() {
    metadata_ = metadata;
}

std::shared_ptr<MetadataList> MetadataList::createWithXML(const QString& xml) {
    auto list = std::make_shared<MetadataList>();
    list->metadataInXML_ = xml;
    // Entries stored before a parse error are dropped together with the list.
    return list->parse(xml) ? list : nullptr;
}

bool MetadataList::setValue(const QVariantList& values, const QString& key) {
    if (values.isEmpty()) {
        return false;
    }
    QStringList texts;
    texts.reserve(values.size());
    for (const QVariant& value : values) {
        // The type must match exactly: a number such as 5 is refused although it could be
        // converted. The map is touched only after the whole list has passed, so a refusal leaves
        // the key's earlier values in place.
        if (value.metaType().id() != QMetaType::QString) {
            log()->errorMessage(QStringLiteral("Invalid format for metadata"), kSetValueFunction);
            return false;
        }
        texts.append(value.toString());
    }
    std::lock_guard lock(mutex_);
    metadata_.insert(key, texts);
    return true;
}

QString MetadataList::xml() const {
    // Works on a snapshot, so the lock is not held while the text is built and a concurrent
    // setValue cannot change the map during the loop.
    const Dictionary metadata = this->metadata();
    QString out;
    appendLine(out, kMetadataList, false);
    for (auto it = metadata.constBegin(); it != metadata.constEnd(); ++it) {
        appendLine(out, kMetadata, false);
        appendElementLine(out, kKey, it.key());
        appendLine(out, kValues, false);
        for (const QString& value : it.value()) {
            appendElementLine(out, kValue, value);
        }
        appendLine(out, kValues, true);
        appendLine(out, kMetadata, true);
    }
    appendLine(out, kMetadataList, true);
    return out;
}

MetadataList::Dictionary MetadataList::metadata() const {
    std::lock_guard lock(mutex_);
    return metadata_;
}

std::shared_ptr<MetadataList> MetadataList::copy() const {
    return std::make_shared<MetadataList>(metadata());
}

bool MetadataList::parse(const QString& text) {
    if (text.isNull()) {
        return false;
    }
    currentString_.clear();
    isMetadataList_ = false;
    isMetadata_ = false;
    isValueList_ = false;
    platform::XmlParser parser(*this);
    if (!parser.parse(text.toUtf8())) {
        log()->errorMessage(QStringLiteral("Error parsing metadata list"), kParseFunction);
        return false;
    }
    return true;
}

void MetadataList::startElement(QUtf8StringView name, const platform::XmlAttributes&) {
    if (!isMetadataList_) {
        // No end tag clears this flag, so it stays set for the rest of the parse.
        isMetadataList_ = name == QUtf8StringView(kMetadataList);
        return;
    }
    if (name == QUtf8StringView(kValues) && isMetadata_) {
        isValueList_ = true;
        // A second values element within the same metadata element starts afresh and replaces the
        // first.
        parsedValues_ = QStringList();
    } else if (name == QUtf8StringView(kMetadata)) {
        isMetadata_ = true;
    }
}

void MetadataList::characters(QUtf8StringView text) {
    // Appends, because the text of one element may arrive in several calls.
    currentString_.append(text.data(), text.size());
}

void MetadataList::endElement(QUtf8StringView name) {
    // An element without character data has the empty text, never none.
    const QString text = platform::XmlParser::trimmedText(currentString_);
    // Start tags do not clear the buffer, so the line break that xml() writes before an element is
    // gathered in front of its text; hence the trimming above.
    currentString_.clear();
    if (!isMetadataList_ || !isMetadata_) {
        return;
    }
    if (name == QUtf8StringView(kValue)) {
        if (isValueList_ && parsedValues_) {
            parsedValues_->append(text);
        }
    } else if (name == QUtf8StringView(kKey)) {
        parsedKey_ = text;
    } else if (name == QUtf8StringView(kValues)) {
        isValueList_ = false;
    } else if (name == QUtf8StringView(kMetadata)) {
        isMetadata_ = false;
        // Storing waits for the end of the metadata element, so key and values may come in either
        // order. When a key occurs twice, the later list wins.
        if (!parsedKey_.isNull() && parsedValues_) {
            std::lock_guard lock(mutex_);
            metadata_.insert(parsedKey_, *parsedValues_);
        }
    }
}

} // namespace tavmesh
