/*
 * Encodes a message once with random markers for its destination and message id, then cuts the
 * encoding at the markers, so that a receiver's copy is the same pieces with its own ids between
 * them. When the markers cannot be placed, or an id holds a character that needs escaping, the
 * whole message is encoded again with the ids set. That path changes the message even from const
 * methods, so calls on one object must not run at the same time, nor while others use the message.
 */
#include "server/proxy/FanOutMessage.h"

#include "server/http/BodyFrameReader.h"

#include <QRandomGenerator>
#include <QtEndian>
#include <cstring>
#include <utility>

namespace tavmesh::server {

namespace {

// Stand in for the ids while the shared encoding is made; random, so that no sender can place
// them in the content. Both from one draw of the system's generator: each draw is a system call.
std::pair<QString, QString> placeholders() {
    // Each marker takes eight words, 256 random bits. The hex digits are not padded, so marker
    // lengths vary and the cuts must use the real size. All its characters are ones that escapes()
    // lets through.
    constexpr int kWords = 8;
    quint32 words[2 * kWords];
    QRandomGenerator::system()->fillRange(words);
    const auto text = [&words](int first) {
        QString text = QStringLiteral("fanout-");
        for (int i = first; i < first + kWords; ++i) {
            text += QString::number(words[i], 16);
        }
        return text;
    };
    return {text(0), text(kWords)};
}

// Where the marker stands, once and only once in the encoding; -1 otherwise.
qsizetype onlyPlace(const QByteArray& encoded, const QByteArray& marker) {
    const qsizetype at = encoded.indexOf(marker);
    // Searching on from at + 1 also finds a second place that overlaps the first. With two places
    // it would be unclear which one is the id's.
    return at >= 0 && encoded.indexOf(marker, at + 1) < 0 ? at : -1;
}

} // namespace

FanOutMessage::FanOutMessage(std::shared_ptr<NetworkMessageXml> message, bool numbered)
    : message_(std::move(message)), numbered_(numbered) {
    const auto [destinationMarker, randomId] = placeholders();
    const QString idMarker = numbered ? randomId : QString();
    message_->setDestinationId(destinationMarker);
    // Without numbering, the message id stays as the message has it and becomes part of the shared
    // pieces.
    if (numbered) {
        message_->setMsgID(idMarker);
    }
    const QByteArray encoded = message_->encode();
    const QByteArray destinationBytes = destinationMarker.toLatin1();
    const qsizetype destinationAt = onlyPlace(encoded, destinationBytes);
    // Returning with pieces_ empty is what sends later calls to a full encoding.
    if (destinationAt < 0) {
        return;
    }
    if (!numbered) {
        pieces_ = {encoded.left(destinationAt), encoded.mid(destinationAt + destinationBytes.size())};
        // Made for an unnumbered message alone, so frameFor() shares pieces just there. The byte
        // arrays are implicitly shared: this copies no content.
        shared_ = std::make_shared<HeldFrame::Shared>(HeldFrame::Shared{pieces_.at(0), pieces_.at(1)});
        return;
    }
    const QByteArray idBytes = idMarker.toLatin1();
    const qsizetype idAt = onlyPlace(encoded, idBytes);
    if (idAt < 0) {
        return;
    }
    messageIdFirst_ = idAt < destinationAt;
    // With the destination's marker at 40, 70 bytes long, and the id's at 200, 71 long, the pieces
    // are bytes 0 to 39, 110 to 199, and 271 to the end.
    const qsizetype firstAt = messageIdFirst_ ? idAt : destinationAt;
    const qsizetype firstSize = messageIdFirst_ ? idBytes.size() : destinationBytes.size();
    const qsizetype secondAt = messageIdFirst_ ? destinationAt : idAt;
    const qsizetype secondSize = messageIdFirst_ ? destinationBytes.size() : idBytes.size();
    pieces_ = {encoded.left(firstAt), encoded.mid(firstAt + firstSize, secondAt - firstAt - firstSize),
               encoded.mid(secondAt + secondSize)};
}

namespace {

// Whether a unit goes into the encoding as it stands, as one byte: 0 when it does.
inline unsigned escapes(char16_t unit) {
    // Joined with | rather than ||, so the loops below need no branch for each unit.
    return unsigned(unit < 0x20) | unsigned(unit > 0x7e) | unsigned(unit == '&') | unsigned(unit == '<') |
           unsigned(unit == '>') | unsigned(unit == '"') | unsigned(unit == '\'');
}

} // namespace

bool FanOutMessage::isPlain(QStringView text) {
    unsigned escaped = 0;
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        escaped |= escapes(unit);
    }
    return escaped == 0;
}

// Writes text.size() bytes whatever it finds, each unit cut to its low byte. After a false answer
// the bytes are useless, but they stay within the room splitSize() counted.
bool FanOutMessage::putPlain(char* out, QStringView text) {
    unsigned escaped = 0;
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        *out++ = char(unit);
        escaped |= escapes(unit);
    }
    return escaped == 0;
}

bool FanOutMessage::splits(const QString& destination, const QString& messageId) const {
    return !pieces_.isEmpty() && isPlain(destination) && (!numbered_ || isPlain(messageId));
}

qsizetype FanOutMessage::sizeFor(const QString& destination, const QString& messageId) const {
    if (!splits(destination, messageId)) {
        // Encodes the whole message just to measure it; maxSizeFor() avoids that as long as there
        // are pieces.
        return encodeFor(destination, messageId).size();
    }
    return splitSize(destination, messageId);
}

HeldFrame FanOutMessage::frameFor(const QString& destination) const {
    // shared_ implies an unnumbered message, for which splits() does not look at the empty id.
    if (!shared_ || !splits(destination, QString())) {
        return HeldFrame(encodeFor(destination));
    }
    return HeldFrame(shared_, destination.toLatin1());
}

QByteArray FanOutMessage::encodeFor(const QString& destination, const QString& messageId) const {
    if (!pieces_.isEmpty()) {
        QByteArray copy(splitSize(destination, messageId), Qt::Uninitialized);
        if (writeSplit(copy.data(), destination, messageId)) {
            return copy;
        }
    }
    // The message keeps these ids afterwards; the pieces were cut in the constructor and do not
    // change with it.
    message_->setDestinationId(destination);
    if (numbered_) {
        message_->setMsgID(messageId);
    }
    return message_->encode();
}

void FanOutMessage::appendFrameTo(QByteArray& frames, const QString& destination, const QString& messageId,
                                  QByteArrayView plainDestination) const {
    const qsizetype at = frames.size();
    if (!pieces_.isEmpty()) {
        const qsizetype size = splitSize(destination, messageId);
        frames.resize(at + BodyFrameReader::kLengthSize + size);
        qToBigEndian<quint32>(quint32(size), frames.data() + at);
        if (writeSplit(frames.data() + at + BodyFrameReader::kLengthSize, destination, messageId,
                       plainDestination)) {
            return;
        }
    }
    // Starts again at the same offset: the resize and the new length replace those of the failed
    // try, and its bytes are overwritten or cut off.
    const QByteArray copy = encodeFor(destination, messageId);
    frames.resize(at + BodyFrameReader::kLengthSize + copy.size());
    qToBigEndian<quint32>(quint32(copy.size()), frames.data() + at);
    std::memcpy(frames.data() + at + BodyFrameReader::kLengthSize, copy.constData(), size_t(copy.size()));
}

qsizetype FanOutMessage::splitSize(const QString& destination, const QString& messageId) const {
    qsizetype size = destination.size() + (numbered_ ? messageId.size() : 0);
    for (const QByteArray& piece : pieces_) {
        size += piece.size();
    }
    return size;
}

bool FanOutMessage::writeSplit(char* out, const QString& destination, const QString& messageId,
                               QByteArrayView plainDestination) const {
    // ids[i] goes between piece i and piece i + 1. An unnumbered message has two pieces, so the
    // null second entry is never read.
    const QString* ids[2] = {&destination, nullptr};
    if (numbered_) {
        ids[messageIdFirst_ ? 0 : 1] = &messageId;
        ids[messageIdFirst_ ? 1 : 0] = &destination;
    }
    // The caller must pass plainBytes() of this same destination, as just the length is compared.
    // An empty view, the answer for a text that needs escaping, leaves the check to putPlain().
    const bool destinationKnown =
        !plainDestination.isEmpty() && plainDestination.size() == destination.size();
    bool plain = true;
    for (qsizetype i = 0; i < pieces_.size(); ++i) {
        const QByteArray& piece = pieces_.at(i);
        std::memcpy(out, piece.constData(), size_t(piece.size()));
        out += piece.size();
        if (i + 1 < pieces_.size()) {
            if (ids[i] == &destination && destinationKnown) {
                std::memcpy(out, plainDestination.data(), size_t(plainDestination.size()));
            } else {
                // putPlain() stands before the && so that the second id is written even when the
                // first was not plain.
                plain = putPlain(out, *ids[i]) && plain;
            }
            out += ids[i]->size();
        }
    }
    return plain;
}

qsizetype FanOutMessage::maxSizeFor(const QString& destination, const QString& messageId) const {
    if (pieces_.isEmpty()) {
        return sizeFor(destination, messageId);
    }
    // splitSize() already counts one byte for each unit of the ids, so kMaxBytesPerUnit - 1 more
    // are added for each: 20 units add 20 times that.
    return splitSize(destination, messageId) +
           (kMaxBytesPerUnit - 1) * (destination.size() + (numbered_ ? messageId.size() : 0));
}

// Lets a caller convert and check a destination once and pass the result to many appendFrameTo()
// calls. Empty stands both for an empty text and for one that needs escaping.
QByteArray FanOutMessage::plainBytes(const QString& text) {
    return isPlain(text) ? text.toLatin1() : QByteArray();
}

} // namespace tavmesh::server
