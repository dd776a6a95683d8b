#pragma once

#include "core/NetworkMessageXml.h"
#include "server/proxy/HeldFrame.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <memory>

namespace tavmesh::server {

// One relayed message for many destinations: encoded once, and each destination's copy, which
// differs only in its destination id (and, when numbered, its message id), made from that encoding
// when it is needed, so a fan-out never holds more copies than it has handed on. A destination that
// would be escaped in the encoding is encoded whole instead.
//
// One thread at a time.
class FanOutMessage {
public:
    // numbered: each copy takes a message id of its own (encodeFor's messageId).
    explicit FanOutMessage(std::shared_ptr<NetworkMessageXml> message, bool numbered = false);

    // The size of the destination's copy, without making it.
    qsizetype sizeFor(const QString& destination, const QString& messageId = QString()) const;
    // The message encoded with that destination id (and message id, when numbered).
    QByteArray encodeFor(const QString& destination, const QString& messageId = QString()) const;
    // The same copy as a frame (its 4-byte big-endian length, then the message) at the end of
    // `frames`: the copies of a burst go into one buffer, each written once.
    void appendFrameTo(QByteArray& frames, const QString& destination,
                       const QString& messageId = QString()) const;
    // Unnumbered: the destination's copy to be held, sharing the pieces of the one encoding with
    // every other copy; a copy of its own when the destination must be encoded whole.
    HeldFrame frameFor(const QString& destination) const;

private:
    static bool isPlain(const QString& text);
    bool splits(const QString& destination, const QString& messageId) const;
    // The copy of a destination that splits, written at `out`, which has room for sizeFor.
    void writeSplit(char* out, const QString& destination, const QString& messageId) const;

    const std::shared_ptr<NetworkMessageXml> message_;
    const bool numbered_;
    // The encoding cut where the ids go, the pieces around them in order (the message id first when
    // messageIdFirst_); empty when it could not be cut.
    QList<QByteArray> pieces_;
    bool messageIdFirst_ = false;
    // The two pieces of an unnumbered encoding, for the copies that are held.
    std::shared_ptr<HeldFrame::Shared> shared_;
};

} // namespace tavmesh::server
