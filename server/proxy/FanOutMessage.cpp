#include "server/proxy/FanOutMessage.h"

#include <QRandomGenerator>

namespace tavmesh::server {

namespace {

// Stands in for the destination id while the shared encoding is made; random, so that no sender
// can place it in the content.
QString placeholder() {
    QString text = QStringLiteral("fanout-");
    for (int i = 0; i < 4; ++i) {
        text += QString::number(QRandomGenerator::system()->generate64(), 16);
    }
    return text;
}

} // namespace

FanOutMessage::FanOutMessage(std::shared_ptr<NetworkMessageXml> message) : message_(std::move(message)) {
    const QString marker = placeholder();
    message_->setDestinationId(marker);
    const QByteArray encoded = message_->encode();
    const QByteArray markerBytes = marker.toLatin1();
    const qsizetype at = encoded.indexOf(markerBytes);
    if (at >= 0 && encoded.indexOf(markerBytes, at + 1) < 0) {
        before_ = encoded.left(at);
        after_ = encoded.mid(at + markerBytes.size());
    }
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

qsizetype FanOutMessage::sizeFor(const QString& destination) const {
    if (before_.isEmpty() || !isPlain(destination)) {
        return encodeFor(destination).size();
    }
    return before_.size() + destination.size() + after_.size();
}

QByteArray FanOutMessage::encodeFor(const QString& destination) const {
    if (before_.isEmpty() || !isPlain(destination)) {
        message_->setDestinationId(destination);
        return message_->encode();
    }
    QByteArray copy;
    copy.reserve(before_.size() + destination.size() + after_.size());
    copy += before_;
    copy += destination.toLatin1();
    copy += after_;
    return copy;
}

} // namespace tavmesh::server
