#include "platform/xml/XmlLayoutReader.h"

#include "platform/xml/ByteScan.h"

#include <algorithm>
#include <iterator>
#include <string>

namespace tavmesh::platform {

namespace {

// Bytes that mean the same to an XML parser wherever they stand in a text: printable ASCII other
// than markup, references and quotes.
constexpr auto isNotPlain = [](auto c) {
    return (c < 0x20) | (c > 0x7E) | (c == '<') | (c == '>') | (c == '&') | (c == '"');
};

// Bytes of an element's text that cannot be taken as they are: those of isNotPlain, except that the
// quote, tab and line feed mean themselves there, and a reference is looked at.
constexpr auto isNotTextPlain = [](auto c) {
    return ((c < 0x20) & (c != '\n') & (c != '\t')) | (c > 0x7E) | (c == '<') | (c == '>') | (c == '&');
};

constexpr ByteScan::NibbleSets kNotTextPlainSets = ByteScan::nibbleSetsOf(isNotTextPlain);
static_assert(kNotTextPlainSets.exact);

// The references the writers make, with the byte each stands for.
struct Reference {
    QByteArrayView text;
    char byte;
};
constexpr Reference kReferences[] = {{"&lt;", '<'},    {"&gt;", '>'},    {"&amp;", '&'},  {"&quot;", '"'},
                                     {"&apos;", '\''}, {"&#13;", '\r'}, {"&#9;", '\t'}, {"&#10;", '\n'}};

} // namespace

QString XmlLayoutReader::trimmedText(QByteArrayView ascii) {
    // Among ASCII characters the Unicode blanks are the ASCII ones that QByteArrayView cuts.
    const QByteArrayView cut = ascii.trimmed();
    return cut.isEmpty() ? QStringLiteral("") : QString::fromLatin1(cut);
}

std::optional<QByteArrayView> XmlLayoutReader::plainText(char stop) {
    const qsizetype end = ByteScan::findByte(data_.data(), position_, data_.size(), isNotPlain);
    if (end == data_.size() || data_[end] != stop) {
        return std::nullopt;
    }
    const QByteArrayView text = data_.sliced(position_, end - position_);
    position_ = end;
    return text;
}

std::optional<QByteArrayView> XmlLayoutReader::elementText() {
    const char* bytes = data_.data();
    const qsizetype n = data_.size();
    const qsizetype start = position_;
    qsizetype end = ByteScan::findInSet(bytes, start, n, isNotTextPlain, kNotTextPlainSets);
    if (end < n && bytes[end] == '<') {
        position_ = end;
        return data_.sliced(start, end - start);
    }
    // A buffer of the thread that stays allocated, so that a large escaped text costs no allocation.
    thread_local std::string decoded;
    decoded.clear();
    for (qsizetype from = start;; end = ByteScan::findInSet(bytes, from, n, isNotTextPlain, kNotTextPlainSets)) {
        decoded.append(bytes + from, size_t(end - from));
        if (end == n || bytes[end] != '&') {
            break;
        }
        const QByteArrayView rest = data_.sliced(end);
        const Reference* reference = std::find_if(std::begin(kReferences), std::end(kReferences),
                                                  [&](const Reference& r) { return rest.startsWith(r.text); });
        if (reference == std::end(kReferences)) {
            return std::nullopt;
        }
        decoded += reference->byte;
        from = end + reference->text.size();
    }
    if (end == n || bytes[end] != '<') {
        return std::nullopt;
    }
    position_ = end;
    const QByteArrayView text(decoded.data(), qsizetype(decoded.size()));
    if (decoded.capacity() > size_t(kKeptBufferBytes)) {
        // Read before the next call; a copy keeps it past the release.
        keptText_ = text.toByteArray();
        decoded = std::string();
        return QByteArrayView(keptText_);
    }
    return text;
}

} // namespace tavmesh::platform
