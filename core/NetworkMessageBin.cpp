/*
 * Turns a message into a compact byte layout and back: two marker bytes, a 16-bit length, five
 * header texts, a count byte, then that many pairs of key and value fields. encode() works out an
 * upper bound for the size, writes through FieldWriter in one pass and fills in the length last.
 * decode() walks the same layout, with fieldAt() checking a field against the end of the data
 * before its bytes are read. Values are added and decoded as bytes; getPayloadWithIndex() is where
 * they must prove to be UTF-8.
 */
#include "core/NetworkMessageBin.h"

#include "core/TavLogger.h"

#include <QStringDecoder>
#include <QStringEncoder>
#include <cstring>

namespace tavmesh {

namespace {

constexpr auto kEncodeFunction = "-[NetworkMessageBin encode]";
constexpr qsizetype kHeaderSize = 4;
constexpr qsizetype kLengthSize = 2;

// Keeps every byte, a leading byte-order mark included; nothing for invalid UTF-8.
std::optional<QString> strictUtf8(const QByteArray& bytes) {
    // Stateless makes a sequence cut off at the end an error at once, instead of keeping it for a
    // next call.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text.isNull() ? QStringLiteral("") : text;
}

void refuse(const QString& why) {
    TavLogger::getLogFor(QStringLiteral("NetworkMessageBin"))->errorMessage(why, kEncodeFunction);
}

// A value as kept (bytes) seen in place; any other kind converted into the spare.
const QByteArray& bytesOf(const QVariant& value, QByteArray& spare) {
    if (value.typeId() == QMetaType::QByteArray) {
        return *static_cast<const QByteArray*>(value.constData());
    }
    // The spare is overwritten by the next conversion, so a caller must finish with one result
    // before asking for another with the same spare.
    spare = value.toByteArray();
    return spare;
}

// A key as the layout writes it: a value without key under "".
QStringView keyText(const NetworkMessage::Key& key) {
    return key ? QStringView(*key) : QStringView();
}

// The length of the field that starts at offset; false when it runs past the end.
bool fieldAt(const QByteArray& data, qsizetype offset, qsizetype* length) {
    const qsizetype size = data.size();
    // Subtracting from size keeps a huge offset from overflowing. With 0 or 1 bytes of data the
    // right side is negative, so no offset passes.
    if (offset < 0 || offset > size - kLengthSize) {
        return false;
    }
    // Read as unsigned, or a byte from 0x80 up would turn negative: 0x01 0x80 must give 256 + 128
    // = 384.
    const auto* p = reinterpret_cast<const unsigned char*>(data.constData()) + offset;
    *length = (qsizetype(p[0]) << 8) | qsizetype(p[1]);
    return *length <= size - offset - kLengthSize;
}

// Writes fields one after the other into room made beforehand, without a copy of its own of any
// text. Texts are converted by Qt's encoder; one that is not valid UTF-16 is written as
// QString::toUtf8 writes it, which puts "?" where the encoder puts U+FFFD.
class FieldWriter {
public:
    // Checks no bounds: the buffer must hold room() for each text, and kLengthSize plus the size
    // for each run of bytes.
    explicit FieldWriter(char* at) : at_(at) {}

    // The most a text can take, with its length: UTF-8 needs at most three bytes a UTF-16 unit.
    static qsizetype room(QStringView text) { return kLengthSize + 3 * text.size(); }

    bool bytes(const char* data, qsizetype size) {
        if (size > NetworkMessageBin::kMaxFieldLength) {
            return false;
        }
        length(size);
        std::memcpy(at_, data, size_t(size));
        at_ += size;
        return true;
    }
    bool text(QStringView text) {
        // Clears an error left by an earlier text, which would otherwise send this one through the
        // conversion below.
        utf8_.resetState();
        // The length is known only after encoding, so the body goes two bytes ahead and the prefix
        // is filled in afterwards. "é" becomes C3 A9 behind 00 02, and at_ moves by 4.
        char* const body = at_ + kLengthSize;
        char* const end = utf8_.appendToBuffer(body, text);
        // at_ has not moved yet, so bytes() overwrites the failed attempt from its start.
        if (utf8_.hasError()) {
            const QByteArray converted = text.toUtf8();
            return bytes(converted.constData(), converted.size());
        }
        // The limit counts UTF-8 bytes, not UTF-16 units: 30000 euro signs take 90000 bytes and
        // are refused.
        if (end - body > NetworkMessageBin::kMaxFieldLength) {
            return false;
        }
        length(end - body);
        at_ = end;
        return true;
    }
    void byte(char value) { *at_++ = value; }
    char* at() const { return at_; }

private:
    void length(qsizetype size) {
        at_[0] = char((size >> 8) & 0xFF);
        at_[1] = char(size & 0xFF);
        at_ += kLengthSize;
    }

    char* at_;
    QStringEncoder utf8_{QStringEncoder::Utf8, QStringEncoder::Flag::Stateless};
};

} // namespace

std::shared_ptr<NetworkMessageBin> NetworkMessageBin::create(const QByteArray& data) {
    auto message = std::make_shared<NetworkMessageBin>();
    // A partly decoded message is dropped here; a caller that wants what came before a truncated
    // field must call decode() itself.
    if (!message->decode(data)) {
        return nullptr;
    }
    return message;
}

std::shared_ptr<NetworkMessage> NetworkMessageBin::makeEmpty() const {
    return std::make_shared<NetworkMessageBin>();
}

std::optional<QByteArray> NetworkMessageBin::readField(const QByteArray& data, qsizetype offset) {
    qsizetype length = 0;
    if (!fieldAt(data, offset, &length)) {
        return std::nullopt;
    }
    // Copies the bytes, so the result does not depend on data staying alive. A field of length 0
    // gives empty bytes, not nothing.
    return QByteArray(data.constData() + offset + kLengthSize, length);
}

bool NetworkMessageBin::appendField(const QByteArray& field, QByteArray& data) {
    if (field.size() > kMaxFieldLength) {
        return false;
    }
    // High byte first: a field of 300 bytes starts with 0x01 0x2C.
    data.append(char((field.size() >> 8) & 0xFF));
    data.append(char(field.size() & 0xFF));
    data.append(field);
    return true;
}

qsizetype NetworkMessageBin::addPayload(const QString& value, const QString& key) {
    return addPayloadRaw(value.toUtf8(), key);
}

qsizetype NetworkMessageBin::addPayloadRaw(const std::optional<QByteArray>& bytes, const QString& key) {
    if (!bytes.has_value()) {
        return -1;
    }
    // Null bytes count as a given, empty value; only an absent optional is turned down.
    const QByteArray value = bytes->isNull() ? QByteArray("") : *bytes;
    return storeParameter(key, key.isNull() ? QStringLiteral("") : key, QVariant(value));
}

std::optional<QString> NetworkMessageBin::getPayloadWithIndex(qsizetype index) const {
    const auto value = getPayloadRawWithIndex(index);
    if (!value) {
        return std::nullopt;
    }
    // Nothing can thus mean a missing value or invalid UTF-8; getPayloadRawWithIndex() tells the
    // two apart.
    return strictUtf8(*value);
}

std::optional<QByteArray> NetworkMessageBin::getPayloadRawWithIndex(qsizetype index) const {
    const auto value = parameterAt(index);
    if (!value) {
        return std::nullopt;
    }
    return value->toByteArray();
}

QByteArray NetworkMessageBin::encode() const {
    enum class Refusal { None, Count, Field };
    // Set inside the lambda and acted on after withFields() has returned, where the error is
    // logged.
    Refusal refusal = Refusal::None;
    qsizetype count = 0;
    QByteArray out = withFields([&](const FieldsView& fields) {
        count = fields.values.size();
        if (count > kMaxParameterCount) {
            refusal = Refusal::Count;
            return QByteArray();
        }
        // decode() tells these texts apart by position alone, so their order is part of the
        // format.
        const QString* const header[] = {&fields.id, &fields.type, &fields.operation, &fields.senderId,
                                         &fields.destinationId};
        QByteArray spare;
        qsizetype room = kHeaderSize + 1;
        for (const QString* text : header) {
            room += FieldWriter::room(*text);
        }
        for (qsizetype i = 0; i < count; ++i) {
            // An upper bound: key "ab" with a 10-byte value reserves 2 + 6 + 2 + 10 = 20 bytes and
            // uses 16.
            room += FieldWriter::room(keyText(fields.keys.at(i))) + kLengthSize +
                    bytesOf(fields.values.at(i), spare).size();
        }
        QByteArray bytes(room, Qt::Uninitialized);
        FieldWriter writer(bytes.data());
        writer.byte(kMagic0);
        writer.byte(kMagic1);
        // Placeholder for the length, which is set once the final size is known.
        writer.byte('\0');
        writer.byte('\0');
        bool fits = true;
        for (const QString* text : header) {
            // After the first refusal nothing more is written for the remaining texts.
            fits = fits && writer.text(*text);
        }
        // Fits one byte because of the count check above; decode() reads it back as unsigned.
        writer.byte(char(count));
        for (qsizetype i = 0; fits && i < count; ++i) {
            const QByteArray& value = bytesOf(fields.values.at(i), spare);
            fits = writer.text(keyText(fields.keys.at(i))) && writer.bytes(value.constData(), value.size());
        }
        if (!fits) {
            refusal = Refusal::Field;
            return QByteArray();
        }
        // Cuts off the reserved bytes that were never written, which are uninitialized.
        bytes.truncate(writer.at() - bytes.constData());
        return bytes;
    });
    switch (refusal) {
    case Refusal::Count:
        refuse(QStringLiteral("Cannot encode a message of %1 parameters, the limit is %2")
                   .arg(count)
                   .arg(kMaxParameterCount));
        return {};
    case Refusal::Field:
        refuse(QStringLiteral("Cannot encode a field over %1 bytes").arg(kMaxFieldLength));
        return {};
    case Refusal::None:
        break;
    }
    // The stream's own length prefix delimits a message: this length keeps only its low 16 bits.
    const qsizetype length = out.size() - kHeaderSize;
    // Counts what follows the first four bytes: 70000 is 0x11170, so 0x11 and 0x70 are stored.
    out[2] = char((length >> 8) & 0xFF);
    out[3] = char(length & 0xFF);
    return out;
}

bool NetworkMessageBin::decode(const QByteArray& data) {
    // Two bytes are enough for this test; data shorter than six bytes then fails at the first
    // fieldAt().
    if (data.size() < 2 || data.at(0) != kMagic0 || data.at(1) != kMagic1) {
        return false;
    }
    const char* const begin = data.constData();
    // Bytes 2 and 3 (the length) are not read.
    qsizetype offset = kHeaderSize;
    qsizetype length = 0;
    Header header;
    for (QString& text : header) {
        if (!fieldAt(data, offset, &length)) {
            // Nothing has been stored yet, so the message stays as it was.
            return false;
        }
        // Invalid UTF-8 does not fail the decoding here: it is replaced, unlike in strictUtf8().
        text = QString::fromUtf8(QByteArrayView(begin + offset + kLengthSize, length));
        offset += kLengthSize + length;
    }
    if (offset >= data.size()) {
        // The header is complete but the count byte is missing: the texts are kept although the
        // answer is false.
        storeDecoded(&header, {}, {});
        return false;
    }
    const int count = static_cast<unsigned char>(data.at(offset));
    offset += 1;
    QList<Key> keys;
    QVariantList values;
    keys.reserve(count);
    values.reserve(count);
    bool whole = true;
    for (int i = 0; whole && i < count; ++i) {
        qsizetype valueLength = 0;
        // The first check sets the length that the second one needs, so their order matters: a
        // 3-byte key at offset 20 puts the value's prefix at 25. Both must pass before either is
        // kept, so keys and values stay paired.
        whole = fieldAt(data, offset, &length) &&
                fieldAt(data, offset + kLengthSize + length, &valueLength);
        if (whole) {
            keys.append(QString::fromUtf8(QByteArrayView(begin + offset + kLengthSize, length)));
            offset += kLengthSize + length;
            values.append(QVariant(QByteArray(begin + offset + kLengthSize, valueLength)));
            offset += kLengthSize + valueLength;
        }
    }
    // What was read before a truncated field is kept.
    storeDecoded(&header, keys, values);
    // Bytes after the last parameter are not looked at and do not change the answer.
    return whole;
}

} // namespace tavmesh
