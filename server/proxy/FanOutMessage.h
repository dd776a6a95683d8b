#pragma once

#include "core/NetworkMessageXml.h"

#include <QByteArray>
#include <QString>
#include <memory>

namespace tavmesh::server {

// One relayed message for many destinations: encoded once, and each destination's copy, which
// differs only in its destination id, made from that encoding when it is needed, so a fan-out never
// holds more copies than it has handed on. A destination that would be escaped in the encoding is
// encoded whole instead.
//
// One thread at a time.
class FanOutMessage {
public:
    explicit FanOutMessage(std::shared_ptr<NetworkMessageXml> message);

    // The size of the destination's copy, without making it.
    qsizetype sizeFor(const QString& destination) const;
    // The message encoded with that destination id.
    QByteArray encodeFor(const QString& destination) const;

private:
    static bool isPlain(const QString& text);

    const std::shared_ptr<NetworkMessageXml> message_;
    // The encoding around the destination id; both empty when it could not be split.
    QByteArray before_;
    QByteArray after_;
};

} // namespace tavmesh::server
