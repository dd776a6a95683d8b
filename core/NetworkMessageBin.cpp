#include "core/NetworkMessageBin.h"

#include "core/TavLogger.h"

#include <QStringDecoder>

namespace tavmesh {

namespace {

constexpr auto kEncodeFunction = "-[NetworkMessageBin encode]";
constexpr qsizetype kHeaderSize = 4;
constexpr qsizetype kLengthSize = 2;

// Keeps every byte, a leading byte-order mark included; nothing for invalid UTF-8.
std::optional<QString> strictUtf8(const QByteArray& bytes) {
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

} // namespace

std::shared_ptr<NetworkMessageBin> NetworkMessageBin::create(const QByteArray& data) {
    auto message = std::make_shared<NetworkMessageBin>();
    if (!message->decode(data)) {
        return nullptr;
    }
    return message;
}

std::shared_ptr<NetworkMessage> NetworkMessageBin::makeEmpty() const {
    return std::make_shared<NetworkMessageBin>();
}

std::optional<QByteArray> NetworkMessageBin::readField(const QByteArray& data, qsizetype offset) {
    const qsizetype size = data.size();
    if (offset < 0 || offset > size - kLengthSize) {
        return std::nullopt;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(data.constData()) + offset;
    const qsizetype length = (qsizetype(p[0]) << 8) | qsizetype(p[1]);
    if (length > size - offset - kLengthSize) {
        return std::nullopt;
    }
    return QByteArray(data.constData() + offset + kLengthSize, length);
}

bool NetworkMessageBin::appendField(const QByteArray& field, QByteArray& data) {
    if (field.size() > kMaxFieldLength) {
        return false;
    }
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
    const QByteArray value = bytes->isNull() ? QByteArray("") : *bytes;
    return storeParameter(key, key.isNull() ? QStringLiteral("") : key, QVariant(value));
}

std::optional<QString> NetworkMessageBin::getPayloadWithIndex(qsizetype index) const {
    const auto value = getPayloadRawWithIndex(index);
    if (!value) {
        return std::nullopt;
    }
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
    const QVariantList values = messageParameters();
    const QList<Key> keys = messageKeyIndex();
    if (values.size() > kMaxParameterCount) {
        refuse(QStringLiteral("Cannot encode a message of %1 parameters, the limit is %2")
                   .arg(values.size())
                   .arg(kMaxParameterCount));
        return {};
    }
    const QByteArray header[] = {msgID().toUtf8(), msgType().toUtf8(), msgOperation().toUtf8(),
                                 senderId().toUtf8(), destinationId().toUtf8()};
    qsizetype total = kHeaderSize + 1;
    for (const QByteArray& field : header) {
        total += kLengthSize + field.size();
    }
    QList<QByteArray> keyBytes;
    keyBytes.reserve(keys.size());
    for (const Key& key : keys) {
        keyBytes.append(key.value_or(QString()).toUtf8());
        total += kLengthSize * 2 + keyBytes.last().size();
    }
    for (const QVariant& v : values) {
        total += v.toByteArray().size();
    }

    QByteArray out;
    out.reserve(total);
    out.append(kMagic0);
    out.append(kMagic1);
    out.append(2, '\0');
    bool fits = true;
    for (const QByteArray& field : header) {
        fits = fits && appendField(field, out);
    }
    out.append(char(values.size()));
    for (qsizetype i = 0; fits && i < values.size(); ++i) {
        fits = appendField(keyBytes.at(i), out) && appendField(values.at(i).toByteArray(), out);
    }
    if (!fits) {
        refuse(QStringLiteral("Cannot encode a field over %1 bytes").arg(kMaxFieldLength));
        return {};
    }
    // The stream's own length prefix delimits a message: this length keeps only its low 16 bits.
    const qsizetype length = out.size() - kHeaderSize;
    out[2] = char((length >> 8) & 0xFF);
    out[3] = char(length & 0xFF);
    return out;
}

bool NetworkMessageBin::decode(const QByteArray& data) {
    if (data.size() < 2 || data.at(0) != kMagic0 || data.at(1) != kMagic1) {
        return false;
    }
    // Bytes 2 and 3 (the length) are not read.
    qsizetype offset = kHeaderSize;
    QString header[5];
    for (QString& text : header) {
        const auto field = readField(data, offset);
        if (!field) {
            return false;
        }
        text = QString::fromUtf8(*field);
        offset += kLengthSize + field->size();
    }
    setMsgID(header[0]);
    setMsgType(header[1]);
    setMsgOperation(header[2]);
    setSenderId(header[3]);
    setDestinationId(header[4]);
    if (offset >= data.size()) {
        return false;
    }
    const int count = static_cast<unsigned char>(data.at(offset));
    offset += 1;
    for (int i = 0; i < count; ++i) {
        const auto key = readField(data, offset);
        if (!key) {
            return false;
        }
        offset += kLengthSize + key->size();
        const auto value = readField(data, offset);
        if (!value) {
            return false;
        }
        offset += kLengthSize + value->size();
        appendParameter(QString::fromUtf8(*key), QVariant(*value));
    }
    return true;
}

} // namespace tavmesh
