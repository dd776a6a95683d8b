#include "server/proxy/FanOutMessage.h"

#include <QRandomGenerator>

namespace tavmesh::server {

namespace {

// Stands in for an id while the shared encoding is made; random, so that no sender can place it
// in the content.
QString placeholder() {
    QString text = QStringLiteral("fanout-");
    for (int i = 0; i < 4; ++i) {
        text += QString::number(QRandomGenerator::system()->generate64(), 16);
    }
    return text;
}

// Where the marker stands, once and only once in the encoding; -1 otherwise.
qsizetype onlyPlace(const QByteArray& encoded, const QByteArray& marker) {
    const qsizetype at = encoded.indexOf(marker);
    return at >= 0 && encoded.indexOf(marker, at + 1) < 0 ? at : -1;
}

} // namespace

FanOutMessage::FanOutMessage(std::shared_ptr<NetworkMessageXml> message, bool numbered)
    : message_(std::move(message)), numbered_(numbered) {
    const QString destinationMarker = placeholder();
    const QString idMarker = numbered ? placeholder() : QString();
    message_->setDestinationId(destinationMarker);
    if (numbered) {
        message_->setMsgID(idMarker);
    }
    const QByteArray encoded = message_->encode();
    const QByteArray destinationBytes = destinationMarker.toLatin1();
    const qsizetype destinationAt = onlyPlace(encoded, destinationBytes);
    if (destinationAt < 0) {
        return;
    }
    if (!numbered) {
        pieces_ = {encoded.left(destinationAt), encoded.mid(destinationAt + destinationBytes.size())};
        shared_ = std::make_shared<HeldFrame::Shared>(HeldFrame::Shared{pieces_.at(0), pieces_.at(1)});
        return;
    }
    const QByteArray idBytes = idMarker.toLatin1();
    const qsizetype idAt = onlyPlace(encoded, idBytes);
    if (idAt < 0) {
        return;
    }
    messageIdFirst_ = idAt < destinationAt;
    const qsizetype firstAt = messageIdFirst_ ? idAt : destinationAt;
    const qsizetype firstSize = messageIdFirst_ ? idBytes.size() : destinationBytes.size();
    const qsizetype secondAt = messageIdFirst_ ? destinationAt : idAt;
    const qsizetype secondSize = messageIdFirst_ ? destinationBytes.size() : idBytes.size();
    pieces_ = {encoded.left(firstAt), encoded.mid(firstAt + firstSize, secondAt - firstAt - firstSize),
               encoded.mid(secondAt + secondSize)};
}

bool FanOutMessage::isPlain(const QString& text) {
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        if (unit < 0x20 || unit > 0x7e || unit == '&' || unit == '<' || unit == '>' || unit == '"' ||
            unit == '\'') {
            return false;
        }
    }
    return true;
}

bool FanOutMessage::splits(const QString& destination, const QString& messageId) const {
    return !pieces_.isEmpty() && isPlain(destination) && (!numbered_ || isPlain(messageId));
}

qsizetype FanOutMessage::sizeFor(const QString& destination, const QString& messageId) const {
    if (!splits(destination, messageId)) {
        return encodeFor(destination, messageId).size();
    }
    qsizetype size = destination.size() + (numbered_ ? messageId.size() : 0);
    for (const QByteArray& piece : pieces_) {
        size += piece.size();
    }
    return size;
}

HeldFrame FanOutMessage::frameFor(const QString& destination) const {
    if (!shared_ || !splits(destination, QString())) {
        return HeldFrame(encodeFor(destination));
    }
    return HeldFrame(shared_, destination.toLatin1());
}

QByteArray FanOutMessage::encodeFor(const QString& destination, const QString& messageId) const {
    if (!splits(destination, messageId)) {
        message_->setDestinationId(destination);
        if (numbered_) {
            message_->setMsgID(messageId);
        }
        return message_->encode();
    }
    QByteArray copy;
    copy.reserve(sizeFor(destination, messageId));
    copy += pieces_.at(0);
    if (!numbered_) {
        copy += destination.toLatin1();
        copy += pieces_.at(1);
        return copy;
    }
    copy += (messageIdFirst_ ? messageId : destination).toLatin1();
    copy += pieces_.at(1);
    copy += (messageIdFirst_ ? destination : messageId).toLatin1();
    copy += pieces_.at(2);
    return copy;
}

} // namespace tavmesh::server
