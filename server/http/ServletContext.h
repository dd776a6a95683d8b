#pragma once

#include "server/MessageCodec.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace tavmesh {
class NetworkMessage;
}

namespace tavmesh::server {

// A reply given later, from any thread: the exchange stays open without holding a thread.
class DeferredReply {
public:
    virtual ~DeferredReply() = default;
    // Sends the reply (encoded in the request's form, under the request's id); later calls do nothing.
    virtual void send(std::shared_ptr<NetworkMessage> reply) = 0;
    // Answers with an HTTP error status (400 to 599) and no message instead, and closes the
    // connection: for a client that reads only the status, as an upload does; later calls do nothing.
    virtual void refuse(int httpStatus) = 0;
    // False once the client went away or the reply was sent.
    virtual bool isOpen() const = 0;
    // Called once, on a pool thread, when the client goes away before the reply was sent.
    virtual void setOnClosed(std::function<void()> onClosed) = 0;
    // Counts bytes of a large reply being built against the server's cap on replies waiting to be
    // written, before they are allocated; false (nothing counted) when they do not fit, and the
    // servlet then answers a short refusal instead. What is counted goes with the reply, or with
    // the exchange when none is sent.
    virtual bool reserveReplyBytes(qint64 bytes) {
        Q_UNUSED(bytes);
        return true;
    }
};

// A response body written as it goes: each frame is a 4-byte big-endian length and the bytes.
class FrameStream {
public:
    virtual ~FrameStream() = default;
    // Any thread; frames go out in the order of the calls, each in one write. False once the stream
    // is closed.
    virtual bool writeFrame(const QByteArray& frame) = 0;
    // Frames in order, as writeFrame would take them one by one, but handed to the connection
    // together: a burst (one message to many receivers) costs one hand-off and goes out in as few
    // writes as fit. The count of frames taken from the front; the rest were refused.
    virtual qsizetype writeFrames(const QList<QByteArray>& frames) {
        qsizetype taken = 0;
        while (taken < frames.size() && writeFrame(frames.at(taken))) {
            ++taken;
        }
        return taken;
    }
    // For a client that does not keep up: at most this many frames wait to be written, and a new one
    // beyond makes the oldest waiting one go (never one partly written). 0, the default: no count
    // limit. The stream ends when a write has waited for the client longer than the server's write
    // deadline.
    virtual void setMaxQueuedFrames(int frames) = 0;
    // Bytes as they stand, without a length, as one unit: all or none of them within the queue's
    // bytes, and not dropped for the frame limit. For frames already made (a poll's fan-out burst)
    // and tests that cut frames into pieces of their choosing.
    virtual bool writeBytes(const QByteArray& bytes) = 0;
    // Ends the response body; later writes are refused.
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    virtual void setOnClosed(std::function<void()> onClosed) = 0;
};

// What a servlet knows of the exchange it serves. Valid during handle(); what it hands out
// (deferred replies, streams) lives as long as it is held.
class ServletContext {
public:
    virtual ~ServletContext() = default;
    virtual QString servletPath() const = 0;
    virtual QString remoteAddress() const = 0;
    // The URL the request was posted to, as the server's own (ServiceHosts): empty when its Host
    // names no host of this server.
    virtual QString serviceUrl() const { return {}; }
    // The form of the request, in which replies are written.
    virtual MessageForm form() const = 0;
    // The user a session id was handed to, or nothing when the id is not one of ours.
    virtual std::optional<QString> sessionUser(const QString& sessionId) const = 0;
    // Keeps the exchange open for a reply given later; handle() then answers null.
    virtual std::shared_ptr<DeferredReply> defer() = 0;
    // Answers with a frame stream instead of one message; handle() then answers null.
    virtual std::shared_ptr<FrameStream> openFrameStream() = 0;
    // Only for a servlet that streams request bodies: each further length-prefixed frame of the
    // body goes to onFrame as it arrives, on a pool thread; onEnd(true) at the clean end of the body,
    // onEnd(false) when it broke off or a frame was refused. False when the body has already ended.
    virtual bool readBodyFrames(std::function<void(const QByteArray& frame)> onFrame,
                                std::function<void(bool clean)> onEnd) = 0;
};

} // namespace tavmesh::server
