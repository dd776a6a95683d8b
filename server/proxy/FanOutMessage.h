#pragma once

#include "core/NetworkMessageXml.h"
#include "server/proxy/HeldFrame.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringView>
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
    // At most the size of the destination's copy, without looking at its ids' units: each unit
    // takes at most kMaxBytesPerUnit in the encoding.
    qsizetype maxSizeFor(const QString& destination, const QString& messageId = QString()) const;
    // The same copy as a frame (its 4-byte big-endian length, then the message) at the end of
    // `frames`: the copies of a burst go into one buffer, each written once. plainDestination: the
    // destination's bytes when plainBytes found it plain, put in as they stand.
    void appendFrameTo(QByteArray& frames, const QString& destination, const QString& messageId = QString(),
                       QByteArrayView plainDestination = {}) const;
    // The text's bytes when it goes into an encoding as it stands, one byte for each unit with no
    // escape; empty otherwise.
    static QByteArray plainBytes(const QString& text);

    // The most bytes one unit of an id takes in the encoding: an escape ("&quot;").
    static constexpr qsizetype kMaxBytesPerUnit = 6;
    // Unnumbered: the destination's copy to be held, sharing the pieces of the one encoding with
    // every other copy; a copy of its own when the destination must be encoded whole.
    HeldFrame frameFor(const QString& destination) const;

private:
    // Whether the text goes into the encoding as it stands, each unit a byte, with no escape.
    static bool isPlain(QStringView text);
    // Writes the text's units at `out` as bytes; whether it is plain (else what was written is not
    // the text's encoding).
    static bool putPlain(char* out, QStringView text);
    bool splits(const QString& destination, const QString& messageId) const;
    // The size of a copy made of the pieces, its ids plain.
    qsizetype splitSize(const QString& destination, const QString& messageId) const;
    // Writes the copy made of the pieces at `out`, which has room for splitSize; false when an id is
    // not plain, the copy then to be encoded whole. plainDestination as for appendFrameTo.
    bool writeSplit(char* out, const QString& destination, const QString& messageId,
                    QByteArrayView plainDestination = {}) const;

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
