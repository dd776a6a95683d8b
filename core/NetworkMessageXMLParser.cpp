#include "core/NetworkMessageXMLParser.h"

#include "core/Extensions.h"

#include <QStringEncoder>
#include <climits>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tavmesh {

namespace {

constexpr auto kLoadFunction = "-[NetworkMessageXMLParser loadNetworkMessageFromXML:]";
constexpr auto kParseErrorFunction = "-[NetworkMessageXMLParser parser:parseErrorOccurred:]";

constexpr int kNoQuote = -1;
constexpr int kDoubleQuote = 34;
// The largest escaping buffer a thread keeps between messages: room for a relayed block and more.
constexpr size_t kKeptEscapeBuffer = 1 << 20;
// Texts of this size and more that the own-layout reader reads are kept as their bytes.
constexpr qsizetype kKeptAsBytes = 1024;

// Element names as the parser hands them over (UTF-8), so that matching converts nothing.
constexpr QUtf8StringView kNetworkMessage = "NetworkMessage";
constexpr QUtf8StringView kId = "id";
constexpr QUtf8StringView kType = "type";
constexpr QUtf8StringView kOperation = "operation";
constexpr QUtf8StringView kSenderId = "senderId";
constexpr QUtf8StringView kDestinationId = "destinationId";
constexpr QUtf8StringView kMsgElement = "msgElement";
constexpr QUtf8StringView kKeyAttribute = "key";
// The header elements in the order they are written.
constexpr QUtf8StringView kHeaderNames[] = {kId, kType, kOperation, kSenderId, kDestinationId};

QByteArrayView bytesOf(QUtf8StringView name) {
    return QByteArrayView(name.data(), name.size());
}

using ByteLanes = std::uint8_t __attribute__((vector_size(16)));
constexpr qsizetype kByteLaneCount = sizeof(ByteLanes);

// True when some lane of a comparison's answer is set.
template <typename Lanes> bool anyLane(Lanes found) {
    std::uint64_t halves[2];
    static_assert(sizeof found == sizeof halves);
    std::memcpy(halves, &found, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

// The position of the first byte from `from` on for which `stop` holds; n when there is none.
// `stop` takes a byte or 16 of them at once (then answering a lane of all ones for each that stops).
// Long runs without a stop (Base64 values) are checked 64 bytes at a time, with a single branch.
template <typename Stop> qsizetype findByte(const char* bytes, qsizetype from, qsizetype n, Stop stop) {
    qsizetype i = from;
    for (; i + 4 * kByteLaneCount <= n; i += 4 * kByteLaneCount) {
        ByteLanes v[4];
        std::memcpy(v, bytes + i, sizeof v);
        if (anyLane(stop(v[0]) | stop(v[1]) | stop(v[2]) | stop(v[3]))) {
            break;
        }
    }
    for (; i + kByteLaneCount <= n; i += kByteLaneCount) {
        ByteLanes v;
        std::memcpy(&v, bytes + i, sizeof v);
        if (anyLane(stop(v))) {
            break;
        }
    }
    while (i < n && !stop(std::uint8_t(bytes[i]))) {
        ++i;
    }
    return i;
}

// What escaping may change, all ASCII, so never a byte of a longer UTF-8 sequence: tab, line feed and
// carriage return among the controls below 14, "&" and "'" (38, 39), "<" and ">" (60, 62), and the
// quote. The other controls are let through to the escaping too, which writes them as they are.
constexpr auto isXmlSpecial = [](auto c) {
    return (c < 14) | ((c & 0xFE) == '&') | ((c & 0xFD) == '<') | (c == '"');
};

// Bytes that mean the same to an XML parser wherever they stand in a text: printable ASCII other
// than markup, references and quotes.
constexpr auto isNotPlain = [](auto c) {
    return (c < 0x20) | (c > 0x7E) | (c == '<') | (c == '>') | (c == '&') | (c == '"');
};

// Bytes of an element's text that the own-layout reader cannot take as they are: those of isNotPlain,
// except that the quote, tab and line feed mean themselves there, and a reference is looked at.
constexpr auto isNotTextPlain = [](auto c) {
    return ((c < 0x20) & (c != '\n') & (c != '\t')) | (c > 0x7E) | (c == '<') | (c == '>') | (c == '&');
};

// A set of bytes as two tables of 16: byte c is in it when low[c & 15] & high[c >> 4] is not 0. Each
// bit stands for one pattern of low nibbles that some rows of high nibbles share; a set needing more
// than eight patterns cannot be written so (exact is false).
struct NibbleSets {
    std::uint8_t low[16] = {};
    std::uint8_t high[16] = {};
    bool exact = true;
};

template <typename Stop> constexpr NibbleSets nibbleSetsOf(Stop stop) {
    NibbleSets sets;
    std::uint16_t patterns[8] = {};
    int count = 0;
    for (int h = 0; h < 16; ++h) {
        std::uint16_t row = 0;
        for (int l = 0; l < 16; ++l) {
            if (stop(std::uint8_t(h * 16 + l))) {
                row = std::uint16_t(row | (1 << l));
            }
        }
        if (row == 0) {
            continue;
        }
        int k = 0;
        while (k < count && patterns[k] != row) {
            ++k;
        }
        if (k == count) {
            if (count == 8) {
                sets.exact = false;
                return sets;
            }
            patterns[count++] = row;
        }
        sets.high[h] = std::uint8_t(sets.high[h] | (1 << k));
        for (int l = 0; l < 16; ++l) {
            if ((row >> l) & 1) {
                sets.low[l] = std::uint8_t(sets.low[l] | (1 << k));
            }
        }
    }
    return sets;
}

constexpr NibbleSets kXmlSpecialSets = nibbleSetsOf(isXmlSpecial);
constexpr NibbleSets kNotTextPlainSets = nibbleSetsOf(isNotTextPlain);
static_assert(kXmlSpecialSets.exact && kNotTextPlainSets.exact);

#if defined(__x86_64__)
// 16 bytes a step when the processor has AVX2: SSSE3 operations compiled VEX-encoded, as in Base64.
bool hasWideSteps() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// The members of the set among 16 bytes: a lane not 0 for each.
__attribute__((target("avx2"))) inline __m128i membersWide(const char* at, __m128i low, __m128i high) {
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return _mm_and_si128(_mm_shuffle_epi8(low, _mm_and_si128(v, nibble)),
                         _mm_shuffle_epi8(high, _mm_and_si128(_mm_srli_epi16(v, 4), nibble)));
}

__attribute__((target("avx2"))) inline bool noLaneWide(__m128i found) {
    return _mm_movemask_epi8(_mm_cmpeq_epi8(found, _mm_setzero_si128())) == 0xFFFF;
}

// Skips whole steps of 64, then of 16, bytes none of which is in the set; answers where it stopped,
// at or before the first byte of the set.
__attribute__((target("avx2"))) qsizetype skipOutsideWide(const char* bytes, qsizetype i, qsizetype n,
                                                             const NibbleSets& sets) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sets.low));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sets.high));
    for (; i + 4 * 16 <= n; i += 4 * 16) {
        const __m128i found = _mm_or_si128(
            _mm_or_si128(membersWide(bytes + i, low, high), membersWide(bytes + i + 16, low, high)),
            _mm_or_si128(membersWide(bytes + i + 32, low, high), membersWide(bytes + i + 48, low, high)));
        if (!noLaneWide(found)) {
            break;
        }
    }
    for (; i + 16 <= n; i += 16) {
        if (!noLaneWide(membersWide(bytes + i, low, high))) {
            break;
        }
    }
    return i;
}
#endif

// findByte for a stop that nibble tables can hold: the same answer, 16 bytes a step where it can.
template <typename Stop>
qsizetype findInSet(const char* bytes, qsizetype from, qsizetype n, Stop stop, const NibbleSets& sets) {
#if defined(__x86_64__)
    if (hasWideSteps()) {
        from = skipOutsideWide(bytes, from, n, sets);
    }
#endif
    return findByte(bytes, from, n, stop);
}

// The references the writer makes, with the byte each stands for.
struct Reference {
    QByteArrayView text;
    char byte;
};
constexpr Reference kReferences[] = {{"&lt;", '<'},    {"&gt;", '>'},    {"&amp;", '&'},  {"&quot;", '"'},
                                     {"&apos;", '\''}, {"&#13;", '\r'}, {"&#9;", '\t'}, {"&#10;", '\n'}};

// The UTF-8 of a text, appended without a temporary: UTF-8 takes at most three bytes for each UTF-16
// unit, and `out` was reserved for that.
void appendUtf8(QByteArray& out, QStringView text) {
    const qsizetype at = out.size();
    out.resize(at + 3 * text.size());
    QStringEncoder encoder(QStringEncoder::Utf8);
    const char* end = encoder.appendToBuffer(out.data() + at, text);
    out.truncate(end - out.constData());
}

// The reference that stands for the byte in a text quoted with `quote` (kNoQuote for element text);
// empty when the byte stands for itself.
QByteArrayView referenceFor(char c, int quote) {
    switch (c) {
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '&':
        return "&amp;";
    case '\r':
        return "&#13;";
    case '\t':
        return quote == kNoQuote ? QByteArrayView() : QByteArrayView("&#9;");
    case '\n':
        return quote == kNoQuote ? QByteArrayView() : QByteArrayView("&#10;");
    case '"':
        return quote == kDoubleQuote ? QByteArrayView("&quot;") : QByteArrayView();
    case '\'':
        return quote == '\'' ? QByteArrayView("&apos;") : QByteArrayView();
    default:
        return {};
    }
}

// Appends UTF-8 text escaped. Its specials are all ASCII, so its plain runs are copied whole.
void appendEscapedUtf8(QByteArray& out, QByteArrayView text, int quote) {
    const char* bytes = text.data();
    const qsizetype n = text.size();
    for (qsizetype from = 0; from < n;) {
        const qsizetype next = findInSet(bytes, from, n, isXmlSpecial, kXmlSpecialSets);
        out.append(bytes + from, next - from);
        if (next == n) {
            break;
        }
        const QByteArrayView reference = referenceFor(bytes[next], quote);
        if (reference.isEmpty()) {
            out += bytes[next];
        } else {
            out += reference;
        }
        from = next + 1;
    }
}

// The escaped text as UTF-8. Most texts need no escaping: they are converted at once and their
// bytes checked afterwards, which is cheaper than checking their UTF-16 units first. Those that do
// are escaped on their UTF-8 bytes.
void appendEscaped(QByteArray& out, const QString& text, int quote) {
    const qsizetype at = out.size();
    appendUtf8(out, text);
    qsizetype special = findInSet(out.constData(), at, out.size(), isXmlSpecial, kXmlSpecialSets);
    if (special == out.size()) {
        return;
    }
    // The rest from the first special on, kept aside in a buffer of the thread that stays allocated.
    thread_local std::string rest;
    rest.assign(out.constData() + special, size_t(out.size() - special));
    out.truncate(special);
    appendEscapedUtf8(out, QByteArrayView(rest.data(), qsizetype(rest.size())), quote);
    if (rest.capacity() > kKeptEscapeBuffer) {
        rest = std::string();
    }
}

// A value as the message keeps it: a text, or the UTF-8 bytes of one.
void appendEscapedValue(QByteArray& out, const QVariant& value, int quote) {
    if (value.typeId() == QMetaType::QByteArray) {
        appendEscapedUtf8(out, value.toByteArray(), quote);
    } else {
        appendEscaped(out, value.toString(), quote);
    }
}

// Room for a kept value written without escapes: its UTF-8 takes at most three bytes for each UTF-16
// unit, bytes as they are (and a few references).
qsizetype roomFor(const QVariant& value) {
    if (value.typeId() == QMetaType::QByteArray) {
        const qsizetype size = value.toByteArray().size();
        return size + size / 64 + 64;
    }
    return 3 * value.toString().size();
}

// Appends "<name>text</name>" and a line feed.
void appendElement(QByteArray& out, QUtf8StringView name, const QString& text) {
    out += '<';
    out += bytesOf(name);
    out += '>';
    appendEscaped(out, text, kNoQuote);
    out += "</";
    out += bytesOf(name);
    out += ">\n";
}

// Reads exactly the layout networkMessageToUtf8 writes (its last line feed may be missing), as long
// as every key in it is plain and every text is ASCII with at most tabs, line feeds and the writer's
// own references in it: such a document
// means nothing more to an XML parser than its texts, and large values (Base64, or an encoded message
// carried as a text) are then read at the speed of memory. Anything else is left to the XML parser,
// which reads these documents alike (tested side by side).
class OwnLayoutReader {
public:
    explicit OwnLayoutReader(QByteArrayView data) : data_(data) {}

    std::shared_ptr<NetworkMessageXml> read() {
        if (!literal("<NetworkMessage>\n")) {
            return nullptr;
        }
        QString header[std::size(kHeaderNames)];
        for (std::size_t i = 0; i < std::size(kHeaderNames); ++i) {
            const QByteArrayView name = bytesOf(kHeaderNames[i]);
            const auto text = literal("<") && literal(name) && literal(">") ? elementText() : std::nullopt;
            if (!text || !literal("</") || !literal(name) || !literal(">\n")) {
                return nullptr;
            }
            header[i] = platform::XmlParser::trimmedText(*text);
        }
        auto message =
            std::make_shared<NetworkMessageXml>(header[0], header[2], header[1], header[3], header[4]);
        while (literal("<msgElement")) {
            QString key;
            if (literal(" key=\"")) {
                const auto text = plainText('"');
                if (!text || !literal("\">")) {
                    return nullptr;
                }
                key = QString::fromLatin1(*text);
                if (key.isNull()) {
                    key = QStringLiteral("");
                }
            } else if (!literal(">")) {
                return nullptr;
            }
            const auto text = elementText();
            if (!text || !literal("</msgElement>\n")) {
                return nullptr;
            }
            if (text->size() >= kKeptAsBytes) {
                // All ASCII here, so trimming the bytes trims the text.
                message->addPayloadUtf8(text->trimmed().toByteArray(), key);
            } else {
                message->addPayload(platform::XmlParser::trimmedText(*text), key);
            }
        }
        // The last line feed may be gone: a message carried as a text loses it to trimming.
        const bool closed = literal("</NetworkMessage>") && (literal("\n") || position_ == data_.size());
        return closed && position_ == data_.size() ? message : nullptr;
    }

private:
    bool literal(QByteArrayView text) {
        if (!data_.sliced(position_).startsWith(text)) {
            return false;
        }
        position_ += text.size();
        return true;
    }
    // The plain bytes up to `stop`; nothing when another byte comes first.
    std::optional<QByteArrayView> plainText(char stop) {
        const qsizetype end = findByte(data_.data(), position_, data_.size(), isNotPlain);
        if (end == data_.size() || data_[end] != stop) {
            return std::nullopt;
        }
        const QByteArrayView text = data_.sliced(position_, end - position_);
        position_ = end;
        return text;
    }

    // An element's text up to the next "<", its references replaced; nothing when it holds a byte or
    // a reference that is left to the XML parser. The view is good until the next call.
    std::optional<QByteArrayView> elementText() {
        const char* bytes = data_.data();
        const qsizetype n = data_.size();
        const qsizetype start = position_;
        qsizetype end = findInSet(bytes, start, n, isNotTextPlain, kNotTextPlainSets);
        if (end < n && bytes[end] == '<') {
            position_ = end;
            return data_.sliced(start, end - start);
        }
        // A buffer of the thread that stays allocated, so that a large escaped text costs no allocation.
        thread_local std::string decoded;
        decoded.clear();
        for (qsizetype from = start;; end = findInSet(bytes, from, n, isNotTextPlain, kNotTextPlainSets)) {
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
        if (decoded.capacity() > kKeptEscapeBuffer) {
            // Read before the next call; a copy keeps it past the release.
            keptText_ = text.toByteArray();
            decoded = std::string();
            return QByteArrayView(keptText_);
        }
        return text;
    }

    QByteArrayView data_;
    qsizetype position_ = 0;
    QByteArray keptText_;
};

} // namespace

NetworkMessageXMLParser::NetworkMessageXMLParser()
    : LoggableObject(QStringLiteral("NetworkMessageXMLParser")), buffer_(QStringLiteral("")) {}

QString NetworkMessageXMLParser::networkMessageToXML(const NetworkMessage& message) {
    buffer_ += QString::fromUtf8(networkMessageToUtf8(message));
    return buffer_;
}

QByteArray NetworkMessageXMLParser::networkMessageToUtf8(const NetworkMessage& message) {
    const QString header[] = {message.msgID(), message.msgType(), message.msgOperation(), message.senderId(),
                              message.destinationId()};
    const QList<NetworkMessage::Key> keys = message.messageKeyIndex();
    const auto* xml = dynamic_cast<const NetworkMessageXml*>(&message);
    QVariantList values;
    values.reserve(keys.size());
    // Room for the worst case of every text without escapes, so that a large value is written once,
    // never moved.
    qsizetype room = 160 + keys.size() * 48;
    for (const QString& text : header) {
        room += 3 * text.size();
    }
    for (qsizetype i = 0; i < keys.size(); ++i) {
        values.append(xml ? xml->storedValueAt(i).value_or(QVariant(QString()))
                          : QVariant(message.getPayloadWithIndex(i).value_or(QString())));
        room += roomFor(values.last()) + 3 * (keys.at(i) ? keys.at(i)->size() : 0);
    }
    QByteArray out;
    out.reserve(room);
    out += "<NetworkMessage>\n";
    // Header texts and keys are escaped too: reply ids come from peers, and a "<" or "&" in them
    // would otherwise change the structure of the message.
    for (std::size_t i = 0; i < std::size(kHeaderNames); ++i) {
        appendElement(out, kHeaderNames[i], header[i]);
    }
    for (qsizetype i = 0; i < keys.size(); ++i) {
        const NetworkMessage::Key& key = keys.at(i);
        if (key.has_value()) {
            out += "<msgElement key=\"";
            appendEscaped(out, *key, kDoubleQuote);
            out += "\">";
        } else {
            out += "<msgElement>";
        }
        appendEscapedValue(out, values.at(i), kNoQuote);
        out += "</msgElement>\n";
    }
    out += "</NetworkMessage>\n";
    return out;
}

std::shared_ptr<NetworkMessageXml>
NetworkMessageXMLParser::loadNetworkMessageFromXML(const QByteArray& data) {
    if (data.isNull()) {
        log()->debugMessage(QStringLiteral("Error trying to parse NULL message"), kLoadFunction);
        return nullptr;
    }
    if (data.size() <= INT_MAX) {
        if (auto message = OwnLayoutReader(data).read()) {
            return message;
        }
    }
    platform::XmlParser parser(*this);
    parser_ = &parser;
    isNetworkMessage_ = false;
    msg_.reset();
    dropCurrentText();
    attributeParm_.reset();
    const bool ok = parser.parse(data);
    parser_ = nullptr;
    if (!ok) {
        parseErrorOccurred(parser.errorDescription());
        // Bodies can hold session ids and passwords: only their size is logged.
        log()->debugMessage(QStringLiteral("Error parsing message %1").arg(data.size()), kLoadFunction);
        log()->debugMessage(QStringLiteral("Error parsing message"), kLoadFunction);
        msg_.reset();
        return nullptr;
    }
    return std::exchange(msg_, nullptr);
}

void NetworkMessageXMLParser::startElement(QUtf8StringView name, const platform::XmlAttributes& attributes) {
    if (name == kNetworkMessage) {
        isNetworkMessage_ = true;
        msg_ = std::make_shared<NetworkMessageXml>();
    } else if (name == kMsgElement) {
        const std::optional<QUtf8StringView> key = attributes.value(kKeyAttribute);
        if (!key) {
            attributeParm_.reset();
        } else {
            const QString text = key->toString();
            attributeParm_ = text.isNull() ? QStringLiteral("") : text;
        }
    }
}

void NetworkMessageXMLParser::characters(QUtf8StringView text) {
    currentText_.append(text.data(), size_t(text.size()));
    hasText_ = true;
}

QString NetworkMessageXMLParser::takeCurrentText() {
    QString text;
    if (hasText_) {
        text = platform::XmlParser::trimmedText(
            QByteArrayView(currentText_.data(), qsizetype(currentText_.size())));
    }
    dropCurrentText();
    return text;
}

void NetworkMessageXMLParser::dropCurrentText() {
    currentText_.clear();
    hasText_ = false;
}

void NetworkMessageXMLParser::endElement(QUtf8StringView name) {
    if (!isNetworkMessage_ || !msg_) {
        dropCurrentText();
        return;
    }
    if (name == kId) {
        msg_->setMsgID(takeCurrentText());
    } else if (name == kType) {
        msg_->setMsgType(takeCurrentText());
    } else if (name == kOperation) {
        msg_->setMsgOperation(takeCurrentText());
    } else if (name == kSenderId) {
        msg_->setSenderId(takeCurrentText());
    } else if (name == kDestinationId) {
        msg_->setDestinationId(takeCurrentText());
    } else if (name == kMsgElement) {
        msg_->addPayload(takeCurrentText(), attributeParm_.value_or(QString()));
    } else {
        // Text of elements that are not read is never converted.
        dropCurrentText();
    }
}

void NetworkMessageXMLParser::parseErrorOccurred(const QString& description) {
    log()->debugMessage(QStringLiteral("Parsing error %1").arg(description), kParseErrorFunction);
}

} // namespace tavmesh
