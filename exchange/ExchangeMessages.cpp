/*
 * Turns exchange requests and replies into XML bytes and reads them back. Every builder but
 * block() lists its parameters as texts and passes them through request() or response() to
 * encoded(), which adds them in list order. That order is the wire format, since the reader picks
 * parameters by position. On the way in, read() parses the bytes, parameter() fetches one text,
 * and the leadingInt functions turn it into a bounded number without ever failing.
 */
#include "exchange/ExchangeMessages.h"

#include <algorithm>
#include <limits>

namespace tavmesh {

namespace {

constexpr auto kZeroId = "0";

QByteArray encoded(const QString& id, const char* operation, const char* type,
                   const QStringList& parameters) {
    NetworkMessageXml message(id, QLatin1String(operation), QLatin1String(type), QStringLiteral(""),
                              QStringLiteral(""));
    for (const QString& parameter : parameters) {
        message.addPayload(parameter);
    }
    return message.encode();
}

QByteArray request(const QString& id, const char* operation, const QStringList& parameters) {
    return encoded(id, operation, kMsgTypeRequest, parameters);
}

QByteArray response(const char* operation, const QStringList& parameters) {
    return encoded(QLatin1String(kZeroId), operation, kMsgTypeResponse, parameters);
}

QString word(bool ok) {
    return QLatin1String(ok ? ExchangeMessages::kOk : ExchangeMessages::kError);
}

} // namespace

QByteArray ExchangeMessages::offer(const QString& fileName, qint64 size, qint32 modificationDate,
                                   const QString& metadataXml) {
    QStringList parameters{fileName, QString::number(size), QString::number(modificationDate)};
    // Metadata shows only in the parameter count, 3 without and 4 with. An empty text that is not
    // null is still sent as the fourth.
    if (!metadataXml.isNull()) {
        parameters.append(metadataXml);
    }
    return request(QLatin1String(kZeroId), kTransferRequest, parameters);
}

QByteArray ExchangeMessages::acceptance(const QString& sessionID, qint32 firstBlock) {
    return response(kTransferRequest, {QLatin1String(kAccept), sessionID, QString::number(firstBlock)});
}

QByteArray ExchangeMessages::refusal() {
    return response(kTransferRequest, {QLatin1String(kRefuse)});
}

QByteArray ExchangeMessages::block(const QString& sessionID, qint32 block, const QByteArray& bytes) {
    const QString number = QString::number(block);
    NetworkMessageXml message(sessionID + QLatin1Char('-') + number, QLatin1String(kExchangeData),
                              QLatin1String(kMsgTypeRequest), QStringLiteral(""), QStringLiteral(""));
    // The order matters: the receiver takes the session ID and number as parameters 1 and 2 and
    // the raw bytes at zero-based index 2.
    message.addPayload(sessionID);
    message.addPayload(number);
    // The Base64 text made as bytes: a block's text is never held as UTF-16.
    message.addPayloadRaw(bytes);
    return message.encode();
}

QByteArray ExchangeMessages::blockTaken(const QString& sessionID, qint32 block) {
    return response(kExchangeData, {sessionID, QString::number(block), QLatin1String(kOk)});
}

QByteArray ExchangeMessages::blockRejected(const QString& sessionID, qint32 lastBlock) {
    return response(kExchangeData, {sessionID, QString::number(lastBlock), QLatin1String(kError)});
}

QByteArray ExchangeMessages::finish(const QString& sessionID, qint32 totalBlocks) {
    const QString total = QString::number(totalBlocks);
    return request(total, kTransferFinish, {sessionID, total});
}

QByteArray ExchangeMessages::finishReply(const QString& sessionID, bool ok) {
    return response(kTransferFinish, {sessionID, word(ok)});
}

QByteArray ExchangeMessages::cancellation(const QString& sessionID) {
    return request(sessionID, kCancelTransfer, {sessionID});
}

QByteArray ExchangeMessages::cancellationReply(const QString& sessionID, bool ok) {
    return response(kCancelTransfer, {sessionID, word(ok)});
}

std::shared_ptr<NetworkMessageXml> ExchangeMessages::read(const QByteArray& data) {
    if (data.isEmpty()) {
        return nullptr;
    }
    return NetworkMessageXml::create(data);
}

QString ExchangeMessages::parameter(const NetworkMessage& message, int n) {
    // Payload indices start at 0, so n = 2 reads index 1. The null text given for a missing
    // parameter is read as 0 by the leadingInt functions.
    return message.getPayloadWithIndex(n - 1).value_or(QString());
}

qint64 ExchangeMessages::leadingInt64(const QString& text) {
    qsizetype i = 0;
    while (i < text.size() && text.at(i).isSpace()) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text.at(i) == u'+' || text.at(i) == u'-')) {
        negative = text.at(i) == u'-';
        ++i;
    }
    // Accumulated towards the sign so that the lowest value fits as well.
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    constexpr qint64 kMin = std::numeric_limits<qint64>::min();
    qint64 value = 0;
    // Stops at the first character that is no digit, so "12ab" gives 12.
    for (; i < text.size() && text.at(i) >= u'0' && text.at(i) <= u'9'; ++i) {
        const int digit = text.at(i).unicode() - u'0';
        if (negative) {
            // The test comes before the multiplication, which therefore cannot overflow. With
            // value -922337203685477580, digit 8 still fits and gives exactly kMin, while digit 9
            // gives a limit of -922337203685477579, so the value is pinned to kMin. Once pinned it
            // stays there for all further digits.
            value = value < (kMin + digit) / 10 ? kMin : value * 10 - digit;
        } else {
            value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
        }
    }
    return value;
}

// Clamps instead of cutting off the high bits: "5000000000" gives 2147483647, where a plain cast
// would give 705032704.
qint32 ExchangeMessages::leadingInt32(const QString& text) {
    return static_cast<qint32>(std::clamp<qint64>(leadingInt64(text), std::numeric_limits<qint32>::min(),
                                                  std::numeric_limits<qint32>::max()));
}

} // namespace tavmesh
