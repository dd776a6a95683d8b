/*
 * Tells the two wire forms of a message apart by their first two bytes, and turns bodies into
 * messages and messages into bodies through the codec class of that form. Decoding finds the form,
 * creates an empty message of the matching class and lets it parse the body. The other functions
 * work on raw bytes or parameter values without decoding or encoding a message. No state is kept
 * between calls.
 */
#include "server/MessageCodec.h"

#include "core/NetworkMessageBin.h"
#include "core/NetworkMessageXml.h"

#include <algorithm>
#include <cstring>

namespace tavmesh::server {

namespace {

constexpr char kBinaryMagic0 = 0x10;
constexpr char kBinaryMagic1 = 0x11;
constexpr int kHeaderFieldCount = 5;

// Reads a 2-byte big-endian length at offset and moves past the field it announces.
bool skipField(const QByteArray& bytes, qsizetype& offset) {
    if (offset + 2 > bytes.size()) {
        return false;
    }
    // Going through unsigned char keeps a byte above 0x7f from turning negative. The bytes 0x01
    // 0x02 give 258, so offset moves on by 260.
    const auto high = static_cast<unsigned char>(bytes[offset]);
    const auto low = static_cast<unsigned char>(bytes[offset + 1]);
    offset += 2 + ((qsizetype(high) << 8) | low);
    // A field may end exactly at the end of the bytes. On false, offset may already lie past the
    // end, so callers give up without using it.
    return offset <= bytes.size();
}

} // namespace

MessageForm MessageCodec::formOf(const QByteArray& body) {
    if (body.size() >= 2 && body[0] == kBinaryMagic0 && body[1] == kBinaryMagic1) {
        return MessageForm::Binary;
    }
    return MessageForm::Xml;
}

std::shared_ptr<NetworkMessage> MessageCodec::create(MessageForm form) {
    if (form == MessageForm::Binary) {
        return std::make_shared<NetworkMessageBin>();
    }
    return std::make_shared<NetworkMessageXml>();
}

std::shared_ptr<NetworkMessage> MessageCodec::decode(const QByteArray& body) {
    if (body.isEmpty()) {
        return nullptr;
    }
    std::shared_ptr<NetworkMessage> message = create(formOf(body));
    if (!message->decode(body)) {
        return nullptr;
    }
    return message;
}

std::optional<QByteArray> MessageCodec::encode(NetworkMessage& message) {
    QByteArray bytes = message.encode();
    // Empty output is how the codec's failure shows here, so a caller never gets a zero-length
    // body to send.
    if (bytes.isEmpty()) {
        return std::nullopt;
    }
    return bytes;
}

QSet<QString> MessageCodec::xmlTokenTexts(const QByteArray& body, qsizetype maxLength) {
    const auto isTokenCharacter = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_' || c == '.';
    };
    QSet<QString> texts;
    const char* const end = body.constData() + body.size();
    const char* at = body.constData();
    while (texts.size() < kMaxTokenTexts) {
        const auto* tagEnd = static_cast<const char*>(std::memchr(at, '>', std::size_t(end - at)));
        if (!tagEnd) {
            break;
        }
        const char* const start = tagEnd + 1;
        const auto* next = static_cast<const char*>(std::memchr(start, '<', std::size_t(end - start)));
        if (!next) {
            break;
        }
        if (next > start && next - start <= maxLength && std::all_of(start, next, isTokenCharacter)) {
            texts.insert(QString::fromLatin1(start, next - start));
        }
        // The search resumes at the "<" just found, so the next round finds the end of that same
        // tag. "<a>x-1</a><b> y</b>" yields "x-1"; " y" is dropped for its space, and the empty
        // gap between "</a>" and "<b>" is skipped.
        at = next;
    }
    return texts;
}

qint64 MessageCodec::minimumEncodedSize(const NetworkMessage& message) {
    qint64 bytes = 0;
    for (const QVariant& value : message.messageParameters()) {
        // A byte array counts by its own length, because as text several of its bytes can become
        // one character.
        bytes +=
            value.typeId() == QMetaType::QByteArray ? value.toByteArray().size() : value.toString().size();
    }
    return bytes;
}

std::optional<qsizetype> MessageCodec::binaryMessageSize(const QByteArray& bytes) {
    if (formOf(bytes) != MessageForm::Binary) {
        return std::nullopt;
    }
    // Five empty header fields move offset from 4 to 14, where the parameter count stands. A count
    // of 0 gives a size of 15; a count of 1 with two empty fields gives 19.
    qsizetype offset = 4;
    for (int i = 0; i < kHeaderFieldCount; ++i) {
        if (!skipField(bytes, offset)) {
            return std::nullopt;
        }
    }
    if (offset >= bytes.size()) {
        return std::nullopt;
    }
    const int count = static_cast<unsigned char>(bytes[offset]);
    ++offset;
    for (int i = 0; i < 2 * count; ++i) {
        if (!skipField(bytes, offset)) {
            return std::nullopt;
        }
    }
    return offset;
}

} // namespace tavmesh::server
