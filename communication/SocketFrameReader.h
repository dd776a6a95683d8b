#pragma once

#include "core/NetworkMessageXml.h"

#include <QByteArray>
#include <memory>

namespace tavmesh {

// Reads the frames of one socket with exact reads: 4 bytes of length, then exactly that many bytes of
// an XML message. A length above the limit, an empty body and a body that does not parse end the
// stream (the socket is then closed). One reader per stream; not shared between threads.
class SocketFrameReader {
public:
    enum class Outcome {
        NeedMore, // read expected() bytes next
        Message,  // a whole message: message() holds it; the next frame follows
        Close,    // the stream is broken: close the socket
    };

    // How many bytes the next read must give.
    qsizetype expected() const;
    // Takes exactly expected() bytes; any other count breaks the stream.
    Outcome take(const QByteArray& bytes);
    // The message of the last Message outcome.
    const std::shared_ptr<NetworkMessageXml>& message() const { return message_; }
    // The undecoded bytes of that message.
    const QByteArray& body() const { return body_; }

private:
    qsizetype bodyLength_ = 0; // 0: a header is due
    std::shared_ptr<NetworkMessageXml> message_;
    QByteArray body_;
};

} // namespace tavmesh
