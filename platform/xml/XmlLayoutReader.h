#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

namespace tavmesh::platform {

// Reads a document written in the one layout its writer makes, step by step, without an XML
// parser: the markup as literal bytes, and texts that are ASCII with at most tabs, line feeds and
// the writer's own references in them. Such a document means nothing more to an XML parser than
// its texts; a reader answers nothing at the first byte it cannot take so, and leaves the document
// to the XML parser, which reads it alike.
class XmlLayoutReader {
public:
    // The largest buffer a thread keeps between texts with references: room for a relayed block.
    static constexpr qsizetype kKeptBufferBytes = 1 << 20;

    explicit XmlLayoutReader(QByteArrayView data) : data_(data) {}

    // Whether the text comes next; it is passed over when it does.
    bool literal(QByteArrayView text) {
        if (!data_.sliced(position_).startsWith(text)) {
            return false;
        }
        position_ += text.size();
        return true;
    }
    // The plain bytes up to `stop` (printable ASCII other than markup, references and the double
    // quote), for an attribute's value; nothing when another byte comes first.
    std::optional<QByteArrayView> plainText(char stop);
    // An element's text up to the next "<", its references replaced, as the XML parser hands it
    // over; nothing when it holds a byte or a reference left to the XML parser. The view is good
    // until the next call on this thread.
    std::optional<QByteArrayView> elementText();
    bool atEnd() const { return position_ == data_.size(); }

    // A text this reader answered, as XmlParser::trimmedText makes it: it is ASCII, so it is cut at
    // the blanks of both ends and taken as it is, without a conversion.
    static QString trimmedText(QByteArrayView ascii);

private:
    QByteArrayView data_;
    qsizetype position_ = 0;
    QByteArray keptText_;
};

} // namespace tavmesh::platform
