#pragma once

#include <QByteArray>
#include <QList>

namespace tavmesh::server {

// Splits a byte stream into frames, each a 4-byte big-endian length and that many bytes, however
// the bytes are cut into pieces on the way.
class BodyFrameReader {
public:
    static constexpr quint32 kMaxFrameLength = 500000;
    static constexpr qsizetype kLengthSize = 4;

    // Appends bytes and answers the frames completed by them. After a frame longer than the
    // limit the reader has failed and answers nothing more.
    QList<QByteArray> feed(const QByteArray& bytes);
    bool failed() const { return failed_; }
    // True when no partial frame is waiting.
    bool atFrameBoundary() const { return pending_.isEmpty(); }

    static QByteArray frame(const QByteArray& payload);

private:
    QByteArray pending_;
    bool failed_ = false;
};

} // namespace tavmesh::server
