#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <optional>

namespace tavmesh {

// The framing of every stream of messages: each message is preceded by its length in bytes as a
// 4-byte unsigned big-endian integer.
class LengthFraming {
public:
    static constexpr qsizetype kLengthSize = 4;
    // The longest message the socket transport and the long poll accept.
    static constexpr quint32 kMaxFrameLength = 500000;

    // The length and the message in one buffer, so that a frame goes out in one write.
    static QByteArray frame(const QByteArray& message);
    // The length a 4-byte header announces; nothing for a header of another size.
    static std::optional<quint32> lengthOf(const QByteArray& header);
};

} // namespace tavmesh
